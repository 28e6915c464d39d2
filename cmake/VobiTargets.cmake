# vobi_library(<name> [LABEL <labels>...] [DEPENDS <targets>...]
#              [PRIVATE_DEPENDS <targets>...] [TEST_DEPENDS <targets>...])
#
# A static library from include/ and src/ (sub-folders included) of the
# current folder, with
#   - <name>-tests from tests/*.cpp, registered with CTest under the labels
#     <labels> (the library's name unless given);
#   - <name>-bench from bench/*.cpp (Google Benchmark), built by `make bench`.
# Sources are globbed so that a new module needs no edit here.
function(vobi_library name)
  cmake_parse_arguments(ARG "" "" "LABEL;DEPENDS;PRIVATE_DEPENDS;TEST_DEPENDS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL ${name})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(NOT sources)
    # A library whose modules are still to come: keep the target so that
    # everything above it links already.
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_none.cpp")
    file(CONFIGURE OUTPUT "${stub}" CONTENT "// ${name} has no modules yet.\n")
    set(sources "${stub}")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE vobi::options ${ARG_PRIVATE_DEPENDS})

  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(tests)
    vobi_test_binary(${name}-tests "${ARG_LABEL}" SOURCES ${tests} DEPENDS ${name} ${ARG_TEST_DEPENDS})
  endif()

  file(GLOB benches CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp")
  if(benches)
    add_executable(${name}-bench EXCLUDE_FROM_ALL ${benches})
    set_target_properties(${name}-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
    target_link_libraries(${name}-bench PRIVATE ${name} vobi::options benchmark::benchmark_main testkit)
    set_property(GLOBAL APPEND PROPERTY VOBI_BENCHMARKS ${name}-bench)
  endif()
endfunction()

# vobi_test_binary(<target> <labels> SOURCES <files>... [DEPENDS <targets>...]
#                  [LAUNCHER <command>...])
# <labels> is one label or a list of them. LAUNCHER runs the binary, for the
# listing and for each test (the window tests run in a display of their own).
function(vobi_test_binary target label)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;LAUNCHER" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  if(ARG_LAUNCHER)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_LAUNCHER}")
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS} testkit GTest::gmock GTest::gtest_main vobi::options)
  add_dependencies(${target} test-models)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
  # Labels are set once the tests are discovered: the discovery script's own
  # PROPERTIES would split a list of labels into separate properties.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(CONFIGURE OUTPUT "${labels_file}" CONTENT
    "if(@target@_TESTS)\n  set_tests_properties(\${@target@_TESTS} PROPERTIES LABELS [==[@label@]==])\nendif()\n" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# vobi_program(<target> <output name> SOURCES... DEPENDS...)
function(vobi_program target output)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output}
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS} vobi::options)
endfunction()

# `benchmarks`: every <library>-bench binary, for `make bench`.
function(vobi_benchmarks_target)
  get_property(benches GLOBAL PROPERTY VOBI_BENCHMARKS)
  add_custom_target(benchmarks DEPENDS test-models ${benches})
endfunction()
