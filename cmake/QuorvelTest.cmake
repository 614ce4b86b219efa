# quorvel_test(<name> SOURCES ... [LIBS ...] [E2E] [TIMEOUT <s>])
# One CTest entry per test binary: binaries that start a PostgreSQL cluster start it once.
# E2E tests start the server binary on its fixed port 3000, so they share one resource lock.
# quorvel_test_library(<name> SOURCES ... [INCLUDE <dir>] [LIBS ...])
# A static library of what several test binaries of a folder share, INCLUDE its public
# include folder and LIBS what it links publicly.
# With QUORVEL_TESTS off neither defines anything: this is the one switch for tests.
# GoogleTest is found for the benchmarks too: tests/support, which they use, links it.
if(QUORVEL_TESTS OR QUORVEL_BENCH)
  find_package(GTest REQUIRED)
endif()
function(quorvel_test name)
  if(NOT QUORVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "E2E" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUORVEL_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(T_E2E)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK server_port_3000)
  endif()
endfunction()

function(quorvel_test_library name)
  if(NOT QUORVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "INCLUDE" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${T_SOURCES})
  if(T_INCLUDE)
    target_include_directories(${name} PUBLIC ${T_INCLUDE})
  endif()
  target_link_libraries(${name} PUBLIC ${T_LIBS})
endfunction()
