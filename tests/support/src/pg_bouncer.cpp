/*
 * Runs a pgbouncer in front of a PgCluster for the lifetime of one object. The constructor makes a
 * private folder, writes the configuration there, spawns the process and returns once its port
 * accepts connections. Clients then use params or environment, which are the cluster's own
 * settings with only the port replaced. The folder and the process belong to the object, and stop
 * releases both, from the destructor as well as from a failed constructor.
 */
#include "testsupport/pg_bouncer.hpp"

#include "testsupport/files.hpp"
#include "testsupport/process.hpp"
#include "testsupport/server_process.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

const std::string pgbouncer_binary = "/usr/sbin/pgbouncer";

}  // namespace

PgBouncer::PgBouncer(const PgCluster& cluster, Options options) : cluster_(cluster) {
  if (::access(pgbouncer_binary.c_str(), X_OK) != 0)
    throw std::runtime_error(pgbouncer_binary + " is missing: run scripts/setup test");
  const bool as_root = ::geteuid() == 0;
  // As root pgbouncer runs as postgres, which must reach the folder: directly under /tmp.
  std::string tmpl =
      (as_root ? std::string("/tmp") : std::filesystem::temp_directory_path().string()) + "/quorvel-pgbouncer-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder for pgbouncer");
  dir_ = tmpl;
  try {
    // setpriv has the kernel send SIGKILL when the parent dies, which covers exits that skip the
    // destructor. It then replaces itself with the program after "--", so pid_ is the pid of
    // pgbouncer itself and not of a wrapper.
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--pdeathsig", "KILL"};
    if (as_root) {
      const passwd* pw = ::getpwnam("postgres");
      if (!pw) throw std::runtime_error("running as root, but there is no postgres user to run pgbouncer");
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("cannot chown " + dir_);
      argv.insert(argv.end(), {"--reuid=postgres", "--regid=postgres", "--clear-groups"});
    }
    // -q: it logs to its log file alone, not to standard error as well.
    argv.insert(argv.end(), {"--", pgbouncer_binary, "-q", dir_ + "/pgbouncer.ini"});
    // The port may be taken between the probe and pgbouncer's bind: then it exits, and
    // another port is tried.
    for (int attempt = 0;; ++attempt) {
      port_ = free_port();
      // The port is part of the file, so the configuration is written anew for each attempt.
      write_config(options);
      SpawnOptions o;
      o.argv = argv;
      o.env = current_environment();
      o.workdir = dir_;
      pid_ = spawn(o);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      bool exited = false;
      while (!port_accepts(port_)) {
        int status = 0;
        // Checking for an exit between the probes lets a failed bind lead to the next attempt at
        // once instead of after the full 10 seconds.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          // The child is reaped now and its pid may be reused, so stop must not signal it any
          // more.
          pid_ = -1;
          exited = true;
          break;
        }
        if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("pgbouncer did not listen in 10 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!exited) break;
      // Attempts count from 0, so the fifth failed start gives up.
      if (attempt == 4) throw std::runtime_error("pgbouncer did not start");
    }
  } catch (const std::runtime_error& e) {
    // The log has to be read before stop deletes the folder. The destructor does not run for an
    // object whose constructor throws, so the process and the folder are released here.
    const std::string text = log();
    stop();
    throw std::runtime_error(std::string(e.what()) + "; its log:\n" + text);
  }
}

PgBouncer::~PgBouncer() { stop(); }

// The cluster's user logs in to pgbouncer with its password, which pgbouncer also uses for its
// own connections to the cluster (every database of the cluster, by the client's name for it).
void PgBouncer::write_config(const Options& options) {
  {
    // The inner block closes the stream, so the user list is fully written before its owner and
    // mode change and before pgbouncer starts.
    std::ofstream users(dir_ + "/userlist.txt");
    users << '"' << cluster_.user() << "\" \"" << cluster_.password() << "\"\n";
  }
  std::ofstream ini(dir_ + "/pgbouncer.ini");
  ini << "[databases]\n"
      << "* = host=" << cluster_.host() << " port=" << cluster_.port() << "\n"
      << "[pgbouncer]\n"
      << "listen_addr = 127.0.0.1\n"
      << "listen_port = " << port_ << "\n"
      << "unix_socket_dir =\n"
      << "auth_type = scram-sha-256\n"
      << "auth_file = " << dir_ << "/userlist.txt\n"
      << "pool_mode = " << options.pool_mode << "\n"
      << "default_pool_size = " << options.pool_size << "\n"
      << "max_client_conn = 500\n"
      << "logfile = " << dir_ << "/pgbouncer.log\n";
  ini.close();
  // Files made by root belong to root, while pgbouncer runs as postgres. Without the chown it
  // could not read the user list, which is left readable by its owner alone. The constructor has
  // already checked that the postgres user exists.
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    for (const char* name : {"/userlist.txt", "/pgbouncer.ini"})
      if (::chown((dir_ + name).c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("cannot chown " + dir_ + name);
  }
  ::chmod((dir_ + "/userlist.txt").c_str(), 0600);
}

pg::ConnectParams PgBouncer::params(const std::string& database) const {
  pg::ConnectParams p = cluster_.params(database);
  p.set("port", std::to_string(port_));
  return p;
}

std::map<std::string, std::optional<std::string>> PgBouncer::environment(const std::string& database) const {
  auto env = cluster_.environment(database);
  env["PGPORT"] = std::to_string(port_);
  return env;
}

std::string PgBouncer::log() const { return read_file(dir_ + "/pgbouncer.log"); }

// Can be called again: pid_ is cleared after the reap, and removing a folder that is already gone
// is no error. The process is waited for before its folder is deleted, so it writes nothing there
// meanwhile.
void PgBouncer::stop() noexcept {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace testsupport
