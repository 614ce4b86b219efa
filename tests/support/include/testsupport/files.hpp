#pragma once
// Files and folders of test binaries.

#include <filesystem>
#include <string>

namespace testsupport {

// The source tree ($QUORVEL_SOURCE_DIR, else the current folder).
std::string source_dir();

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// A new, empty folder "<prefix>-XXXXXX" in the system's temporary folder; the caller
// removes it. Throws std::runtime_error when it cannot be made.
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace testsupport
