# velmo_add_test(NAME SOURCES ... LIBS ...): one GoogleTest executable, registered with CTest.
# Each test case runs as its own CTest entry, so a test that trips the process-wide allocation
# failure count cannot disturb the next one.

include(GoogleTest)

function(velmo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  velmo_relaxed_target(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velmo_testing GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
