# A tree that only links, to catch two different definitions of one name
# (one struct in two headers, say): the linker keeps one copy of each inline
# function, so one type's code runs on the other's layout, and an optimized
# build often hides that by inlining. Our code goes in as GCC's LTO bytecode,
# whose link-time pass compares every type of one name across the
# translation units of a program and fails on a difference. The programs are
# linked incrementally into relocatable files (scripts/odr-link.py), so the
# check runs without generating code; they are never run. `make test-odr`
# configures the tree with no build type: nothing is optimized or carries
# debug information.
option(VOBI_ODR_CHECK "Link everything as LTO bytecode and fail on one-definition-rule clashes" OFF)

# vobi_build_tool(<target>): a program the build runs (a generator of sources)
# must be a real program in this tree too.
function(vobi_build_tool target)
  if(VOBI_ODR_CHECK)
    target_link_options(${target} PRIVATE --vobi-build-tool)
  endif()
endfunction()

if(NOT VOBI_ODR_CHECK)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "VOBI_ODR_CHECK needs GCC")
endif()
target_compile_options(vobi_options INTERFACE -flto -fno-fat-lto-objects)
# Archives of bytecode objects need the linker plugin's symbol index.
set(CMAKE_AR "${CMAKE_CXX_COMPILER_AR}")
set(CMAKE_RANLIB "${CMAKE_CXX_COMPILER_RANLIB}")
set(CMAKE_CXX_LINK_EXECUTABLE
  "${VOBI_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/odr-link.py <CMAKE_CXX_COMPILER> -flto=auto -Werror=odr -Werror=lto-type-mismatch <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
