#pragma once
// Debian's pgbouncer in front of the test cluster, for one test: its configuration in a
// temporary folder, a free port on 127.0.0.1, clients logging in as the cluster's user with
// its password (scram-sha-256), which pgbouncer also uses towards the cluster. Started by the
// constructor, killed and its folder removed by the destructor; it is also killed when the
// test binary dies (parent-death signal), so none outlives the test. As root it runs as the
// postgres user, since pgbouncer refuses to run as root.

#include "testsupport/pg_cluster.hpp"

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace testsupport {

class PgBouncer {
 public:
  struct Options {
    std::string pool_mode = "transaction";  // pgbouncer's pool_mode: session, transaction or statement
    int pool_size = 3;                      // server connections per database and user (default_pool_size)
  };

  // Throws std::runtime_error, with pgbouncer's log, when it does not start.
  PgBouncer(const PgCluster& cluster, Options options);
  explicit PgBouncer(const PgCluster& cluster) : PgBouncer(cluster, Options{}) {}
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  int port() const { return port_; }
  // The cluster's parameters for `database`, through pgbouncer.
  pg::ConnectParams params(const std::string& database) const;
  // The same as PGHOST, PGPORT, PGUSER, PGPASSWORD and PGDATABASE, for a server process.
  std::map<std::string, std::optional<std::string>> environment(const std::string& database) const;
  std::string log() const;

 private:
  void write_config(const Options& options);
  void stop() noexcept;

  const PgCluster& cluster_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport
