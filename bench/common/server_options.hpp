#pragma once
// How the benchmarks start the server: on a database of the test cluster, with no password
// file, on `threads` worker threads (none: the server's default, QUORVEL_WORKER_THREADS
// unset), in a fresh working folder.

#include "testsupport/files.hpp"
#include "testsupport/pg_cluster.hpp"
#include "testsupport/server_process.hpp"

#include <optional>
#include <string>

namespace bench {

inline testsupport::ServerProcess::Options server_options(const std::string& database, std::optional<unsigned> threads,
                                                          const std::string& workdir_prefix) {
  auto& cluster = testsupport::PgCluster::instance();
  testsupport::ServerProcess::Options o;
  o.env = {
      {"PGHOST", cluster.host()},
      {"PGPORT", std::to_string(cluster.port())},
      {"PGUSER", cluster.user()},
      {"PGPASSWORD", cluster.password()},
      {"PGDATABASE", database},
      {"PGPASSFILE", "/nonexistent"},
      {"QUORVEL_WORKER_THREADS", threads ? std::optional(std::to_string(*threads)) : std::nullopt},
  };
  o.workdir = testsupport::make_temp_dir(workdir_prefix).string();
  return o;
}

}  // namespace bench
