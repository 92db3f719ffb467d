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
