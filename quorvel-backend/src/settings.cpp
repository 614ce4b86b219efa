#include "settings.hpp"

#include <cstdlib>
#include <limits>
#include <thread>

namespace settings {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string Database::shown() const {
  std::string s = "postgres://" + user + "@" + host + ":" + port;
  if (database) s += "/" + *database;
  return s;
}

std::vector<std::pair<std::string, std::string>> Database::keywords() const {
  std::vector<std::pair<std::string, std::string>> k{
      {"host", host}, {"port", port}, {"user", user}, {"password", password}};
  if (database) k.emplace_back("dbname", *database);
  return k;
}

Database read_database() {
  Database d;
  if (auto v = env_text("PGHOST")) d.host = *v;
  if (auto v = env_text("PGUSER")) d.user = *v;
  if (auto v = env_text("PGPASSWORD")) d.password = *v;
  if (auto v = env_text("PGPORT")) d.port = *v;
  d.database = env_text("PGDATABASE");
  return d;
}

WorkerThreads worker_threads(const std::optional<std::string>& value, unsigned hardware) {
  if (!value) return {hardware > 0 ? hardware : 1u, {}};
  unsigned long n = 0;
  bool ok = !value->empty();
  for (char c : *value) {
    if (c < '0' || c > '9' || n > std::numeric_limits<unsigned>::max() / 10) {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || n == 0 || n > std::numeric_limits<unsigned>::max())
    return {0, "QUORVEL_WORKER_THREADS must be a positive integer, not \"" + *value + "\""};
  return {static_cast<unsigned>(n), {}};
}

WorkerThreads worker_threads() {
  const char* v = std::getenv("QUORVEL_WORKER_THREADS");
  return worker_threads(v ? std::optional<std::string>(v) : std::nullopt, std::thread::hardware_concurrency());
}

}  // namespace settings
