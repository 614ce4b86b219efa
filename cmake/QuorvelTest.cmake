# quorvel_test(<name> SOURCES ... [LIBS ...] [E2E])
# One CTest entry per test binary: binaries that start a PostgreSQL cluster start it once.
# E2E tests start the server binary on its fixed port 3000, so they share one resource lock.
# With QUORVEL_TESTS off it defines nothing.
if(QUORVEL_TESTS)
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
