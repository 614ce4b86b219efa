#pragma once
// A throwaway PostgreSQL 15 cluster for one test binary: initdb into a temporary folder,
// a free port on 127.0.0.1 plus a Unix socket in that folder, and one superuser that logs
// in with a password (scram-sha-256). Every test takes a fresh database of its own.
//
// The cluster is started on first use and stopped and deleted when the binary exits. A
// detached watchdog process also removes it when the binary dies without cleaning up
// (abort, SIGKILL, CTest killing the process tree on a timeout).

#include "pg/pg.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;  // libpq's PGconn

namespace testsupport {

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// A TCP port on 127.0.0.1 that nothing listens on right now. Another process may still take
// it before the caller binds it; the caller tries a new one then.
int free_port();

class PgCluster {
 public:
  // The cluster of this binary, started on the first call.
  static PgCluster& instance();

  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  const std::string& host() const { return host_; }  // "127.0.0.1"
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& socket_dir() const { return socket_dir_; }
  const std::string& data_dir() const { return data_dir_; }
  const std::string& log_file() const { return log_file_; }  // the server's log

  // Keyword parameters for a database of this cluster over TCP with password login.
  pg::ConnectParams params(const std::string& database) const;
  // The same as PGHOST, PGPORT, PGUSER, PGPASSWORD and PGDATABASE, for a server process
  // (ServerProcess::Options::env).
  std::map<std::string, std::optional<std::string>> environment(const std::string& database) const;

  // A new, empty database (a copy of `template_db`); returns its name.
  std::string create_database(const std::string& template_db = "quorvel_template");

  // Runs SQL (several statements allowed) with blocking libpq; returns the rows of the
  // last statement as text. Throws std::runtime_error with the server's message.
  Rows run(const std::string& database, const std::string& sql);

  // pg_ctl restart / stop / start (fast shutdown: open connections are cut).
  void restart();
  void stop();
  void start();

  // Faults of a database host that go silent. freeze() stops every process of the cluster
  // (SIGSTOP): connections and new connects get no answer, as from a frozen host; thaw()
  // lets them go on. drop_tcp() holds back every packet to and from the cluster's TCP port on
  // the loopback device (tc, as root), as a partition does; restore_tcp() ends that.
  void freeze();
  void thaw();
  void drop_tcp();
  void restore_tcp();

 private:
  PgCluster();
  void command(std::vector<std::string> argv, bool as_server_user);
  void pg_ctl(const std::vector<std::string>& args);
  void write_settings();
  void start_watchdog();
  void cleanup() noexcept;
  pg_conn* session(const std::string& database);
  void signal_all(int signal);

  std::mutex mu_;
  std::string root_;  // temporary folder holding everything below
  std::string data_dir_;
  std::string socket_dir_;
  std::string log_file_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string user_ = "quorvel_test";
  std::string password_;
  bool as_postgres_ = false;  // running as root: server commands run as the postgres user
  bool running_ = false;
  int database_counter_ = 0;
  int watchdog_pipe_ = -1;
  std::vector<std::pair<std::string, pg_conn*>> sessions_;  // run()'s connections by database
};

// Base for tests that need a database: each test gets a fresh one.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override { database_ = cluster().create_database(); }

  static PgCluster& cluster() { return PgCluster::instance(); }
  const std::string& database() const { return database_; }
  pg::ConnectParams params() const { return cluster().params(database_); }
  Rows run(const std::string& sql) { return cluster().run(database_, sql); }

 private:
  std::string database_;
};

}  // namespace testsupport
