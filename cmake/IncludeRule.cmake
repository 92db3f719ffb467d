# Checks the includes of one source folder (run by lembrix_include_rule at build time):
#   FILES            the folder's files, comma-separated
#   FOLDERS          the project folders they may include from (their own among them)
#   QT, QT_ROOT      the Qt modules they may include from (Core, Sql, ...), and Qt's include root
#   PROJECT_FOLDERS  every project folder under src/, to tell a project header from another
#   STAMP            written when every include is allowed
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" files "${FILES}")
string(REPLACE "," ";" folders "${FOLDERS}")
string(REPLACE "," ";" modules "${QT}")
string(REPLACE "," ";" project "${PROJECT_FOLDERS}")

set(refused "")
foreach(file IN LISTS files)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" header "${line}")
    if(header MATCHES "^([A-Za-z0-9_]+)/")
      set(first ${CMAKE_MATCH_1})
      if(first IN_LIST project AND NOT first IN_LIST folders)
        list(APPEND refused "${file}: ${header}")
      endif()
    endif()
    # Qt's headers: <QClass> or <QtModule/...>, from an allowed module only.
    set(allowed TRUE)
    if(header MATCHES "^Qt([A-Za-z]+)/")
      if(NOT CMAKE_MATCH_1 IN_LIST modules)
        set(allowed FALSE)
      endif()
    elseif(header MATCHES "^Q[A-Za-z]+$")
      set(allowed FALSE)
      foreach(module IN LISTS modules)
        if(EXISTS "${QT_ROOT}/Qt${module}/${header}")
          set(allowed TRUE)
        endif()
      endforeach()
    endif()
    if(NOT allowed)
      list(APPEND refused "${file}: <${header}> (Qt modules allowed here: ${QT})")
    endif()
  endforeach()
endforeach()

if(refused)
  list(JOIN refused "\n  " text)
  message(FATAL_ERROR "Includes this folder's dependency rule does not allow "
                      "(cmake/LembrixTargets.cmake, lembrix_include_rule):\n  ${text}")
endif()
file(TOUCH ${STAMP})
