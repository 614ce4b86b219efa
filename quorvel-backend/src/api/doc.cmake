# The API description: the schemas and operations beside the types and endpoints they
# describe, compiled into the server's core library, and their tests. Included from
# quorvel-backend/CMakeLists.txt after quorvel_backend_core exists.
set(doc_src ${CMAKE_CURRENT_LIST_DIR}/..)
target_sources(quorvel_backend_core PRIVATE
  ${doc_src}/shared_types_doc.cpp
  ${doc_src}/api/doc.cpp
  ${doc_src}/api/events/post_doc.cpp
  ${doc_src}/api/events/read_doc.cpp
  ${doc_src}/api/http/paging_doc.cpp
  ${doc_src}/api/http/doc.cpp
  ${doc_src}/api/tv/doc.cpp
  ${doc_src}/api/best/doc.cpp
  ${doc_src}/api/driver/doc.cpp
  ${doc_src}/api/season/doc.cpp
  ${doc_src}/api/tracks/doc.cpp)

if(TARGET quorvel_test_support)
  quorvel_test(api_doc_pgtest SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/api_doc_pgtest.cpp
    LIBS quorvel_backend_core quorvel_test_support)
endif()
