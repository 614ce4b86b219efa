# The read endpoints, compiled into the server's core library, and their unit tests.
# Included from quorvel-backend/CMakeLists.txt after quorvel_backend_core exists.
set(read_src ${CMAKE_CURRENT_LIST_DIR}/..)
target_sources(quorvel_backend_core PRIVATE
  ${read_src}/http/rows.cpp
  ${read_src}/http/paging.cpp
  ${read_src}/http/laps.cpp
  ${read_src}/events/read.cpp
  ${read_src}/season/season.cpp
  ${read_src}/best/best.cpp
  ${read_src}/driver/driver.cpp
  ${read_src}/tracks/tracks.cpp
  ${read_src}/tv/tv.cpp
  ${read_src}/../shared_types/points.cpp)

set(read_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
quorvel_test(read_units_test SOURCES ${read_tests}/read_units_test.cpp LIBS quorvel_backend_core)
if(TARGET quorvel_test_support)
  quorvel_test(read_rows_pgtest SOURCES ${read_tests}/read_rows_pgtest.cpp LIBS quorvel_backend_core quorvel_test_support)
endif()
