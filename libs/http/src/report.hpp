#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace http::detail {

// Writes one line to standard error at once: a failure that has no one to answer to.
inline void report(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace http::detail
