/*
 * Turns environment variables into the database and worker-thread settings. Database fields keep
 * their defaults where a variable gives no usable text, while a bad thread count comes back as an
 * error text with count 0, so the caller checks the error before using the count.
 */
#include "settings.hpp"

#include "base/utf8.hpp"

#include <cstdlib>
#include <limits>
#include <thread>

namespace settings {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::valid_utf8(v)) return std::nullopt;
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
  // Assigned even when unset: without a value, shown() and keywords() leave the database out.
  d.database = env_text("PGDATABASE");
  return d;
}

WorkerThreads worker_threads(const std::optional<std::string>& value, unsigned hardware) {
  if (!value) return {hardware > 0 ? hardware : 1u, {}};
  unsigned long n = 0;
  bool ok = !value->empty();
  for (char c : *value) {
    // Tested before multiplying. With a 32-bit unsigned, 4294967299 still passes here, so the
    // range check after the loop refuses it.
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
  // Read without env_text, so text that is not UTF-8 is refused instead of counting as unset.
  return worker_threads(v ? std::optional<std::string>(v) : std::nullopt, std::thread::hardware_concurrency());
}

}  // namespace settings
