# The race-event intake (POST /api/v2/events), compiled into the server's core library, and
# its tests. Included from quorvel-backend/CMakeLists.txt after quorvel_backend_core exists.
set(intake_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(quorvel_backend_core PRIVATE
  ${intake_dir}/alias.cpp
  ${intake_dir}/announce.cpp
  ${intake_dir}/envelope.cpp
  ${intake_dir}/fifo_lock.cpp
  ${intake_dir}/lap.cpp
  ${intake_dir}/lifecycle.cpp
  ${intake_dir}/post.cpp
  ${intake_dir}/records.cpp
  ${intake_dir}/store.cpp)

set(intake_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
quorvel_test(intake_test SOURCES ${intake_tests}/intake_test.cpp LIBS quorvel_backend_core)
