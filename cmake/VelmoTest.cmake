# velmo_add_test(NAME SOURCES ... LIBS ...): one GoogleTest executable, registered with CTest.
# Each test case runs as its own CTest entry, so a test that trips the process-wide allocation
# failure count cannot disturb the next one.

include(GoogleTest)

# Test code itself is compiled without optimisation and with line tables only: the code under test
# keeps the build's flags, and the tests compile about three times faster.
function(velmo_test_code_options target)
  target_compile_options(${target} PRIVATE -O0 -g1)
endfunction()

function(velmo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  velmo_relaxed_target(${name})
  velmo_test_code_options(${name})
  target_precompile_headers(${name} REUSE_FROM velmo_testing)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velmo_testing GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
