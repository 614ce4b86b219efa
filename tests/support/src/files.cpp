/*
 * Small helpers for finding the source tree, reading a whole file and making a fresh temporary
 * folder, configured through the environment.
 */
#include "testsupport/files.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

std::string source_dir() {
  const char* dir = std::getenv("QUORVEL_SOURCE_DIR");
  return dir ? dir : ".";
}

// A file that cannot be opened reads as an empty string, not an error; PgBouncer::log relies on
// this when pgbouncer failed before writing a log.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters inside tmpl itself, so tmpl holds the real folder name
  // afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  return tmpl;
}

}  // namespace testsupport
