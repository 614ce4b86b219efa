# Boost 1.81 from Debian. Asio and Beast are header-only; they are compiled once into
# `boost_impl` (separate compilation) so that every other file only includes declarations.
# Boost.JSON is a compiled library of its own: the targets that include it link Boost::json.
# CONFIG: the BoostConfig.cmake that Debian's packages install, which knows its own version
# and targets (CMake's FindBoost does not know 1.81 and warns). That file compares EXACT
# versions as text, so the version is written in full.
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS json)
find_package(Threads REQUIRED)

add_library(boost_impl STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_impl.cpp)
target_compile_definitions(boost_impl PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_link_libraries(boost_impl PUBLIC Boost::headers Threads::Threads)
# Asio frees a coroutine frame through its recycling allocator (malloc/free behind a sized
# operator new/delete); once GCC 12 inlines that delete into a coroutine it reports a
# mismatched free(), a false positive, for every program that runs Asio coroutines.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(boost_impl PUBLIC -Wno-mismatched-new-delete)
endif()
