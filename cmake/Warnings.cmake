# Common compile options for every target of the project.
add_library(solvane_options INTERFACE)
target_compile_options(solvane_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wimplicit-fallthrough
  -Wswitch)
if(SOLVANE_WERROR)
  target_compile_options(solvane_options INTERFACE -Werror)
endif()
if(SOLVANE_SANITIZE)
  target_compile_options(solvane_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(solvane_options INTERFACE -fsanitize=address,undefined)
endif()
if(SOLVANE_FUZZ)
  target_compile_options(solvane_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(solvane_options INTERFACE -fsanitize=address,undefined)
endif()

# solvane_add_library(name SOURCES ... DEPS ...)
# The libraries are noted in the order they are declared: a library may use
# only those declared before it (tests/layering checks every #include).
function(solvane_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY SOLVANE_LIBRARIES ${name})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC solvane_options ${ARG_DEPS})
endfunction()
