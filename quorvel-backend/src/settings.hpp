#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The settings start-up reads from the environment.
namespace settings {

// The value of an environment variable, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The five database settings, taken as text exactly as they stand.
struct Database {
  std::string host = "localhost";
  std::string user = "localhost";
  std::string password;
  std::string port = "5432";
  std::optional<std::string> database;  // set also when the variable holds the empty text

  // "postgres://user@host:port" and "/database" when set: the connection as printed,
  // without the password.
  std::string shown() const;

  // The settings as libpq keyword parameters. Each value goes to libpq as it stands, so no
  // character in a password or user name can change which server is reached; an empty value
  // leaves the keyword to libpq's own defaults (environment, password file).
  std::vector<std::pair<std::string, std::string>> keywords() const;
};

// Reads PGHOST, PGUSER, PGPASSWORD, PGPORT and PGDATABASE, each with its default.
Database read_database();

// The worker-thread count: QUORVEL_WORKER_THREADS when set, else the hardware thread count.
struct WorkerThreads {
  unsigned count = 0;
  std::string error;  // set when the variable holds something other than a positive integer
};
WorkerThreads worker_threads();
// The same from the variable's value (nullopt: unset).
WorkerThreads worker_threads(const std::optional<std::string>& value, unsigned hardware);

}  // namespace settings
