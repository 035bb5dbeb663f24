# cmake -DMANIFEST=<file> -DSOURCE_ROOT=<dir> -P check_includes.cmake
#
# MANIFEST lists the libraries in the order they are declared (LIBRARIES),
# each one's files (FILES_<library>, absolute) and the libraries it links
# (DEPS_<library>). A header belongs to the library of the .cpp beside it;
# one without a .cpp to the first-declared library with files in its folder.
# Refused: a library that links one declared after it, a file under
# SOURCE_ROOT that belongs to no library, and an #include "..." of a header
# of a library that the including file's library does not link (directly or
# through the libraries it links).
cmake_minimum_required(VERSION 3.25)
include(${MANIFEST})

set(errors "")
set(floor 0)
foreach(library IN LISTS LIBRARIES)
  set("FLOOR_${library}" ${floor})
  math(EXPR floor "${floor} + 1")
endforeach()

# Links go down; the closure of each library's links.
foreach(library IN LISTS LIBRARIES)
  foreach(dep IN LISTS "DEPS_${library}")
    if(NOT ${FLOOR_${dep}} LESS ${FLOOR_${library}})
      string(APPEND errors "${library} links ${dep}, which is declared after it\n")
    endif()
  endforeach()
  set(closure "")
  set(pending ${DEPS_${library}})
  while(pending)
    list(POP_FRONT pending dep)
    if(NOT dep IN_LIST closure)
      list(APPEND closure ${dep})
      list(APPEND pending ${DEPS_${dep}})
    endif()
  endwhile()
  set("CLOSURE_${library}" ${closure})
endforeach()

# The owner of every file.
foreach(library IN LISTS LIBRARIES)
  foreach(file IN LISTS "FILES_${library}")
    cmake_path(IS_PREFIX SOURCE_ROOT "${file}" NORMALIZE inside)
    if(NOT inside)
      continue()
    endif()
    file(RELATIVE_PATH rel "${SOURCE_ROOT}" "${file}")
    set("OWNER_${rel}" ${library})
    cmake_path(GET rel PARENT_PATH dir)
    if(NOT DEFINED "FOLDER_${dir}")
      set("FOLDER_${dir}" ${library})
    elseif(${FLOOR_${library}} LESS ${FLOOR_${FOLDER_${dir}}})
      set("FOLDER_${dir}" ${library})
    endif()
  endforeach()
endforeach()
file(GLOB_RECURSE all RELATIVE "${SOURCE_ROOT}" "${SOURCE_ROOT}/*.cpp" "${SOURCE_ROOT}/*.h")
list(SORT all)
foreach(rel IN LISTS all)
  if(DEFINED "OWNER_${rel}")
    continue()
  endif()
  string(REGEX REPLACE "\\.h$" ".cpp" sibling "${rel}")
  cmake_path(GET rel PARENT_PATH dir)
  if(rel MATCHES "\\.h$" AND DEFINED "OWNER_${sibling}")
    set("OWNER_${rel}" ${OWNER_${sibling}})
  elseif(rel MATCHES "\\.h$" AND DEFINED "FOLDER_${dir}")
    set("OWNER_${rel}" ${FOLDER_${dir}})
  else()
    string(APPEND errors "${rel} belongs to no library\n")
  endif()
endforeach()

# Every quoted include.
set(edges 0)
foreach(rel IN LISTS all)
  if(NOT DEFINED "OWNER_${rel}")
    continue()
  endif()
  set(from ${OWNER_${rel}})
  file(STRINGS "${SOURCE_ROOT}/${rel}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
    if(NOT DEFINED "OWNER_${included}")
      continue()  # beside the file, generated, or a system header in quotes
    endif()
    math(EXPR edges "${edges} + 1")
    set(to ${OWNER_${included}})
    if(NOT to STREQUAL from AND NOT to IN_LIST "CLOSURE_${from}")
      string(APPEND errors "${rel} includes \"${included}\": ${from} does not link ${to}\n")
    endif()
  endforeach()
endforeach()

list(LENGTH all files)
if(errors)
  message(FATAL_ERROR "Includes against the library order:\n${errors}")
endif()
message(STATUS "${files} files, ${edges} includes, all along the library order")
