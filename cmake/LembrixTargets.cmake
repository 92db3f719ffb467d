# Helpers shared by every subsystem folder, so that each CMakeLists.txt stays a few lines long.

# Warnings for the project's own code (never for third-party headers). They stop the build only
# where CMAKE_COMPILE_WARNING_AS_ERROR is on (the developers' and CI's presets), so that a
# packager's newer compiler, with warnings of its own, still builds a release.
function(lembrix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# lembrix_library(name SOURCES ... [DEPS ...]): one static library per subsystem folder,
# included as "subsystem/header.h" from src/.
function(lembrix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  lembrix_warnings(${name})
endfunction()

# lembrix_include_rule(target FOLDERS ... [QT ...]): the folder's side of the dependency rule,
# checked at every build of the target: each of its files may include headers of its own folder,
# of the project folders FOLDERS and of the Qt modules QT (Core, Sql, ...) only. The link line
# says what a library may call; this says what its files may see, so that a header of the run
# cannot quietly pull in an ERP, settings or window type.
function(lembrix_include_rule target)
  cmake_parse_arguments(ARG "" "" "FOLDERS;QT" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  get_filename_component(own ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(qt_root "")
  if(ARG_QT)
    get_target_property(qt_dirs Qt6::Core INTERFACE_INCLUDE_DIRECTORIES)
    list(FILTER qt_dirs INCLUDE REGEX "/QtCore/?$")
    list(GET qt_dirs 0 qt_core)
    get_filename_component(qt_root ${qt_core} DIRECTORY)
  endif()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_include_rule.stamp)
  string(REPLACE ";" "," folders "${own};${ARG_FOLDERS}")
  string(REPLACE ";" "," qt "${ARG_QT}")
  string(REPLACE ";" "," list "${files}")
  string(REPLACE ";" "," project "${LEMBRIX_SOURCE_FOLDERS}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DFILES=${list}" "-DFOLDERS=${folders}" "-DQT=${qt}"
      "-DQT_ROOT=${qt_root}" "-DPROJECT_FOLDERS=${project}" -DSTAMP=${stamp}
      -P ${PROJECT_SOURCE_DIR}/cmake/IncludeRule.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/IncludeRule.cmake
    COMMENT "Checking what the files of src/${own} include"
    VERBATIM)
  add_custom_target(${target}_include_rule DEPENDS ${stamp})
  add_dependencies(${target} ${target}_include_rule)
endfunction()
