#include "testsupport/pg_cluster.hpp"

#include "testsupport/process.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

namespace {

const std::string bin_dir = "/usr/lib/postgresql/15/bin";

std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xff;
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

std::string tail(const std::string& path, std::size_t max_bytes = 4000) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > max_bytes ? text.substr(text.size() - max_bytes) : text;
}

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct ServerUser {
  uid_t uid;
  gid_t gid;
};

ServerUser postgres_user() {
  passwd* pw = ::getpwnam("postgres");
  if (!pw) throw std::runtime_error("running as root, but there is no postgres user to run the server");
  return {pw->pw_uid, pw->pw_gid};
}

}  // namespace

PgCluster& PgCluster::instance() {
  static PgCluster cluster;
  return cluster;
}

PgCluster::PgCluster() {
  as_postgres_ = ::geteuid() == 0;
  // The server user must reach the folder, so as root it lives directly under /tmp.
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t && !as_postgres_) base = t;
  std::string tmpl = base + "/quorvel-pg-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder under " + base);
  root_ = tmpl;
  data_dir_ = root_ + "/data";
  socket_dir_ = root_ + "/socket";
  log_file_ = root_ + "/server.log";
  password_ = "pw-" + random_hex(12);

  try {
    start_watchdog();
    std::filesystem::create_directory(socket_dir_);
    const std::string pwfile = root_ + "/pwfile";
    { std::ofstream(pwfile) << password_ << "\n"; }
    ::chmod(pwfile.c_str(), 0600);
    if (as_postgres_) {
      ServerUser pg = postgres_user();
      for (const std::string& p : {root_, socket_dir_, pwfile})
        if (::chown(p.c_str(), pg.uid, pg.gid) != 0) throw std::runtime_error("cannot chown " + p);
    }
    command({bin_dir + "/initdb", "-D", data_dir_, "-U", user_, "--auth=scram-sha-256", "--pwfile=" + pwfile, "-E",
             "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
            true);
    std::filesystem::remove(pwfile);
    std::ofstream(data_dir_ + "/postgresql.conf", std::ios::app) << "\ninclude 'quorvel_test.conf'\n";

    // The port may be taken between the probe and the bind; try a few.
    for (int attempt = 0;; ++attempt) {
      port_ = free_port();
      write_settings();
      try {
        start();
        break;
      } catch (const std::runtime_error&) {
        if (attempt == 4) throw;
      }
    }
    run("postgres", "CREATE DATABASE quorvel_template");
  } catch (...) {
    cleanup();
    throw;
  }
}

PgCluster::~PgCluster() { cleanup(); }

// Settings for a fast, disposable server: no durability, small memory, local only.
void PgCluster::write_settings() {
  const std::string path = data_dir_ + "/quorvel_test.conf";
  {
    std::ofstream out(path);
    out << "listen_addresses = '127.0.0.1'\n"
        << "port = " << port_ << "\n"
        << "unix_socket_directories = '" << socket_dir_ << "'\n"
        << "fsync = off\n"
        << "synchronous_commit = off\n"
        << "full_page_writes = off\n"
        << "shared_buffers = 32MB\n"
        << "max_connections = 100\n";
  }
  if (as_postgres_) {
    ServerUser pg = postgres_user();
    if (::chown(path.c_str(), pg.uid, pg.gid) != 0) throw std::runtime_error("cannot chown " + path);
  }
}

// A shell that waits for the end of this process (EOF on a pipe only this process holds)
// and then stops the server and deletes the folder. It covers exits that skip
// destructors; after a normal cleanup it finds nothing left to do. It runs detached (the
// starting shell exits at once) in a session of its own, so that neither a signal to our
// process group nor a kill of our process tree (as CTest does on a timeout) reaches it;
// the server itself is detached the same way by pg_ctl.
void PgCluster::start_watchdog() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string script =
      // A background list gets /dev/null as stdin, so the pipe is passed on as fd 3.
      "exec 3<&0; (trap '' INT TERM HUP; PATH=/usr/sbin:/usr/bin:/sbin:/bin; read -r _ <&3; "
      "if [ -f \"$2/postmaster.pid\" ]; then "
      "if [ \"$3\" = 1 ]; then runuser -u postgres -- \"$4/pg_ctl\" -D \"$2\" -m immediate -w stop; "
      "else \"$4/pg_ctl\" -D \"$2\" -m immediate -w stop; fi; fi; "
      "rm -rf -- \"$1\") >/dev/null 2>&1 &";
  SpawnOptions o;
  const std::string as_server_user = as_postgres_ ? "1" : "0";
  o.argv = {"/bin/sh", "-c", script, "quorvel-pg-watchdog", root_, data_dir_, as_server_user, bin_dir};
  o.env = current_environment();
  o.stdin_fd = fds[0];
  o.new_session = true;
  o.workdir = std::string(1, '/');  // not = "/", which trips a false -Wrestrict in GCC 12
  pid_t starter;
  try {
    starter = spawn(o);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[0]);
  watchdog_pipe_ = fds[1];
  int status = 0;
  while (::waitpid(starter, &status, 0) < 0 && errno == EINTR) {
  }
}

void PgCluster::command(std::vector<std::string> argv, bool as_server_user) {
  if (as_server_user && as_postgres_) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  std::string output;
  int status = run_command(argv, output, root_);
  if (status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(line + "failed with status " + std::to_string(status) + ":\n" + output +
                             "\nserver log:\n" + tail(log_file_));
  }
}

void PgCluster::pg_ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {bin_dir + "/pg_ctl", "-D", data_dir_, "-l", log_file_, "-w", "-t", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  command(std::move(argv), true);
}

void PgCluster::start() {
  std::lock_guard lock(mu_);
  pg_ctl({"start"});
  running_ = true;
}

void PgCluster::stop() {
  std::lock_guard lock(mu_);
  pg_ctl({"-m", "fast", "stop"});
  running_ = false;
}

void PgCluster::restart() {
  std::lock_guard lock(mu_);
  pg_ctl({"-m", "fast", "restart"});
  running_ = true;
}

// The postmaster first, so that it forks nothing new meanwhile, then its children.
void PgCluster::signal_all(int signal) {
  std::ifstream pid_file(data_dir_ + "/postmaster.pid");
  pid_t postmaster = 0;
  if (!(pid_file >> postmaster) || postmaster <= 0) throw std::runtime_error("no postmaster.pid in " + data_dir_);
  ::kill(postmaster, signal);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == postmaster) ::kill(std::stoi(name), signal);
  }
}

void PgCluster::freeze() { signal_all(SIGSTOP); }
void PgCluster::thaw() { signal_all(SIGCONT); }

// The kernels this runs on may lack tc's drop action: the cluster's packets go instead to a
// class that lets one through a minute, behind a queue of one, which is silence to TCP.
void PgCluster::drop_tcp() {
  const std::string port = std::to_string(port_);
  command({"/usr/sbin/tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "10"}, false);
  command({"/usr/sbin/tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate", "10gbit"}, false);
  command({"/usr/sbin/tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb", "rate", "8bit", "ceil", "8bit"},
          false);
  command({"/usr/sbin/tc", "qdisc", "add", "dev", "lo", "parent", "1:20", "handle", "20:", "pfifo", "limit", "1"}, false);
  for (const char* side : {"dport", "sport"})
    command({"/usr/sbin/tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
             side, port, "0xffff", "flowid", "1:20"},
            false);
}

void PgCluster::restore_tcp() { command({"/usr/sbin/tc", "qdisc", "del", "dev", "lo", "root"}, false); }

pg::ConnectParams PgCluster::params(const std::string& database) const {
  pg::ConnectParams p;
  p.set("host", host_).set("port", std::to_string(port_)).set("user", user_).set("password", password_);
  p.set("dbname", database).set("sslmode", "disable");
  return p;
}

std::map<std::string, std::optional<std::string>> PgCluster::environment(const std::string& database) const {
  return {{"PGHOST", host_},
          {"PGPORT", std::to_string(port_)},
          {"PGUSER", user_},
          {"PGPASSWORD", password_},
          {"PGDATABASE", database}};
}

// With mu_ held. Opens (or reopens after a restart) the session for a database.
pg_conn* PgCluster::session(const std::string& database) {
  for (auto& [name, conn] : sessions_) {
    if (name != database) continue;
    if (PQstatus(conn) == CONNECTION_OK) return conn;
    PQfinish(conn);
    conn = nullptr;
  }
  const std::string port = std::to_string(port_);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {host_.c_str(),    port.c_str(), user_.c_str(), password_.c_str(),
                          database.c_str(), "disable",    nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    throw std::runtime_error("cannot connect to test database " + database + ": " + msg);
  }
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  for (auto& [name, c] : sessions_) {
    if (name == database) {
      c = conn;
      return conn;
    }
  }
  sessions_.emplace_back(database, conn);
  return conn;
}

Rows PgCluster::run(const std::string& database, const std::string& sql) {
  std::lock_guard lock(mu_);
  for (int attempt = 0;; ++attempt) {
    PGconn* conn = session(database);
    PGresult* res = PQexec(conn, sql.c_str());
    // A session cut by a restart fails before the statement reaches the server: retry.
    if (PQstatus(conn) != CONNECTION_OK && attempt == 0) {
      PQclear(res);
      continue;
    }
    ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string msg = trimmed(res ? PQresultErrorMessage(res) : PQerrorMessage(conn));
      PQclear(res);
      throw std::runtime_error("SQL failed: " + msg + "\n  in: " + sql);
    }
    Rows rows;
    for (int r = 0; r < PQntuples(res); ++r) {
      auto& row = rows.emplace_back();
      for (int c = 0; c < PQnfields(res); ++c) {
        if (PQgetisnull(res, r, c))
          row.emplace_back(std::nullopt);
        else
          row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
      }
    }
    PQclear(res);
    return rows;
  }
}

std::string PgCluster::create_database(const std::string& template_db) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    name = "test_" + std::to_string(++database_counter_);
  }
  run("postgres", "CREATE DATABASE \"" + name + "\" TEMPLATE \"" + template_db + "\"");
  return name;
}

void PgCluster::cleanup() noexcept {
  std::lock_guard lock(mu_);
  for (auto& [name, conn] : sessions_)
    if (conn) PQfinish(conn);
  sessions_.clear();
  if (running_) {
    try {
      pg_ctl({"-m", "immediate", "stop"});
    } catch (...) {
      // The watchdog tries once more below.
    }
    running_ = false;
  }
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  if (watchdog_pipe_ >= 0) {
    ::close(watchdog_pipe_);
    watchdog_pipe_ = -1;
  }
}

}  // namespace testsupport
