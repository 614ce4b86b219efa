// scripts/run end to end, as root, from a clone inside a folder only root may enter: the
// local cluster lives where the postgres user reaches it, the server answers, and Ctrl-C
// stops the server and the cluster the script started but leaves a cluster it found running.
// The clone is of the source tree's HEAD (commit a change to scripts/run to test it) and
// builds the server in Release once, which takes minutes.

#include <testsupport/files.hpp>
#include <testsupport/http_request.hpp>
#include <testsupport/process.hpp>
#include <testsupport/server_process.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_file;

namespace {

const std::string pg_bin = "/usr/lib/postgresql/15/bin";

// A port on 127.0.0.1 where nothing listens right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("cannot find a free port");
  return ntohs(a.sin_port);
}

// Runs `sh -c script sh args...`; its standard output and error go to `output`.
int sh(const std::string& script, const std::vector<std::string>& args, std::string& output) {
  std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::run_command(argv, output, "/");
}

std::string sh_line(const std::string& script, const std::vector<std::string>& args = {}) {
  std::string out;
  if (sh(script, args, out) != 0) throw std::runtime_error(script + " failed: " + out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool postgres_can_enter(const fs::path& dir) {
  std::string out;
  return sh("runuser -u postgres -- test -x \"$1\"", {dir.string()}, out) == 0;
}

// A process that has not ended (a zombie has).
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

bool group_empty(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Removes what the test made: the script's process group, the clusters (stopped at once),
// the clone's parent folder and the cluster's folder. Arguments: process group (may be
// empty), parent folder, cluster folder, PostgreSQL's bin folder, 1 to remove the cluster
// folder's parent as well (the test made it). The group gets SIGTERM first: ninja runs each
// compile job in a process group of its own and stops them only when it is signalled so.
const std::string cleanup_script = R"(PATH=/usr/sbin:/usr/bin:/sbin:/bin
if [ -n "$1" ] && kill -TERM "-$1" 2>/dev/null; then
  i=0
  while [ $i -lt 50 ] && kill -0 "-$1" 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
  kill -KILL "-$1" 2>/dev/null
fi
for data in "$3/pg" "$2/clone/.data/pg"; do
  [ -f "$data/postmaster.pid" ] && runuser -u postgres -- "$4/pg_ctl" -D "$data" -m immediate -w stop
done
rm -rf -- "$2" "$3"
[ "$5" = 1 ] && rmdir -- "${3%/*}"
exit 0
)";

// Everything the test makes, removed when the test ends. A detached watchdog removes it as
// well should the test binary die first (CTest's timeout kills it): it waits on a pipe that
// the test writes the running script's process group to (an empty line once it has ended)
// and "done" when it has cleaned up itself.
class Leftovers {
 public:
  Leftovers(fs::path parent, fs::path cluster_dir, bool made_base)
      : args_{"", parent.string(), cluster_dir.string(), pg_bin, made_base ? "1" : "0"} {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // A background list gets /dev/null as stdin, so the pipe is passed on as fd 3.
    const std::string watchdog =
        "exec 3<&0; (trap '' INT TERM HUP; pgid=; "
        "while read -r line <&3; do [ \"$line\" = done ] && exit 0; pgid=$line; done; "
        "shift; set -- \"$pgid\" \"$@\"; " +
        cleanup_script + ") >/dev/null 2>&1 &";
    testsupport::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", watchdog, "quorvel-run-watchdog"};
    o.argv.insert(o.argv.end(), args_.begin(), args_.end());
    o.env = testsupport::current_environment();
    o.stdin_fd = fds[0];
    o.new_session = true;
    o.workdir = std::string(1, '/');
    pid_t starter;
    try {
      starter = testsupport::spawn(o);
    } catch (...) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw;
    }
    ::close(fds[0]);
    pipe_ = fds[1];
    int status = 0;
    while (::waitpid(starter, &status, 0) < 0 && errno == EINTR) {
    }
  }

  ~Leftovers() {
    if (script_ > 0) {
      // As the cleanup script does; the test reaps its own child.
      ::kill(-script_, SIGTERM);
      int status = 0;
      if (!eventually([&] { return ::waitpid(script_, &status, WNOHANG) == script_; }, 5s)) {
        ::kill(-script_, SIGKILL);
        reap(script_);
      }
    }
    std::string out;
    sh(cleanup_script, args_, out);
    say("done");
    ::close(pipe_);
  }

  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;

  // The running script, whose process group the watchdog kills.
  void running(pid_t script) {
    script_ = script;
    say(std::to_string(script));
  }
  void ended() {
    script_ = -1;
    say("");
  }

 private:
  static void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  void say(const std::string& line) {
    const std::string l = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(pipe_, l.data(), l.size());
  }

  std::vector<std::string> args_;
  int pipe_ = -1;
  pid_t script_ = -1;
};

// One scripts/run: its own session (its process group is what a terminal's Ctrl-C reaches),
// its output in a log file.
class RunScript {
 public:
  RunScript(const fs::path& clone, const fs::path& log, const std::vector<std::string>& env, Leftovers& leftovers)
      : log_(log), leftovers_(leftovers) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + log.string());
    testsupport::SpawnOptions o;
    o.argv = {(clone / "scripts/run").string()};
    o.env = env;
    o.workdir = clone.string();
    o.stdout_fd = fd;
    o.stderr_fd = fd;
    o.new_session = true;
    try {
      pid_ = testsupport::spawn(o);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    leftovers_.running(pid_);
  }

  std::string log() const { return read_file(log_); }
  std::string log_tail() const {
    const std::string l = log();
    return l.size() > 6000 ? l.substr(l.size() - 6000) : l;
  }
  pid_t pid() const { return pid_; }

  // Waits for the server's listening line; false when the script ended or the timeout passed.
  bool wait_listening(std::chrono::milliseconds timeout) {
    const std::string line = std::string(testsupport::ServerProcess::listening_line) + "\n";
    return eventually(
        [&] {
          const std::string l = log();
          const std::size_t at = l.find(line);
          if (at != std::string::npos && (at == 0 || l[at - 1] == '\n')) return true;
          return poll_exit().has_value();
        },
        timeout) &&
           !status_;
  }

  // Ctrl-C at a terminal: SIGINT to the whole process group. The script's exit status, or
  // nullopt when it still runs after the timeout (the server itself does not catch signals).
  std::optional<int> interrupt(std::chrono::milliseconds timeout) {
    ::kill(-pid_, SIGINT);
    eventually([&] { return poll_exit().has_value(); }, timeout);
    return status_;
  }

 private:
  std::optional<int> poll_exit() {
    if (status_) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = testsupport::exit_status(status);
      leftovers_.ended();
    }
    return status_;
  }

  fs::path log_;
  Leftovers& leftovers_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

pid_t postmaster_pid(const fs::path& data) {
  const std::string pidfile = read_file(data / "postmaster.pid");
  return pidfile.empty() ? -1 : static_cast<pid_t>(std::atoi(pidfile.c_str()));
}

}  // namespace

TEST(RunScript, ServesFromAFolderOnlyRootMayEnterAndCtrlCStopsWhatItStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the cluster runs as the postgres user";
  const fs::path source = fs::canonical(testsupport::source_dir());
  std::string out;
  if (sh("git -C \"$1\" rev-parse --verify -q HEAD", {source.string()}, out) != 0)
    GTEST_SKIP() << "the source folder is not a git checkout";
  // Ctrl-C reaches a terminal's foreground job with SIGINT at its default; a test binary
  // started in the background of a shell script inherits it ignored, and so would the script.
  ::signal(SIGINT, SIG_DFL);

  // mkdtemp makes the folder mode 700: the postgres user cannot enter the clone.
  const fs::path parent = fs::canonical(testsupport::make_temp_dir("quorvel-run-e2e"));
  const fs::path clone = parent / "clone";
  const fs::path base = fs::path(sh_line("getent passwd postgres | cut -d: -f6")) / "quorvel";
  const fs::path cluster_dir = base / sh_line("printf %s \"$1\" | sha256sum | cut -c1-16", {clone.string()});
  const fs::path data = cluster_dir / "pg";
  Leftovers leftovers(parent, cluster_dir, !fs::exists(base));
  ASSERT_FALSE(fs::exists(cluster_dir)) << cluster_dir;
  ASSERT_FALSE(postgres_can_enter(parent));

  out.clear();
  ASSERT_EQ(sh("git clone -q \"$1\" \"$2\"", {source.string(), clone.string()}, out), 0) << out;
  // The Swagger UI files come from npm: the clone shares the source tree's packages, which
  // scripts/setup installed for this package-lock.json (so the clone's setup needs no network).
  const fs::path modules = fs::canonical(source / "node_modules");
  std::string stamp = read_file(modules / ".quorvel-lock-sha256");
  while (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
  ASSERT_EQ(stamp, sh_line("sha256sum < \"$1\" | cut -d' ' -f1", {(clone / "package-lock.json").string()}))
      << "node_modules does not match package-lock.json: run scripts/setup test";
  fs::create_directory_symlink(modules, clone / "node_modules");

  const int pg_port = free_port();
  std::vector<std::string> env;
  bool parallel_level = false;
  for (const std::string& e : testsupport::current_environment()) {
    const std::string name = e.substr(0, e.find('='));
    if (name == "PGHOST" || name == "PGPORT" || name == "PGUSER" || name == "PGPASSWORD" || name == "PGDATABASE" ||
        name == "QUORVEL_LOCAL_PGPORT")
      continue;
    parallel_level = parallel_level || name == "CMAKE_BUILD_PARALLEL_LEVEL";
    env.push_back(e);
  }
  env.push_back("QUORVEL_LOCAL_PGPORT=" + std::to_string(pg_port));
  // The build's compile jobs; CTest counts this test as that many processors.
  if (!parallel_level) env.push_back("CMAKE_BUILD_PARALLEL_LEVEL=4");

  const std::string cluster_line =
      "scripts/run: local PostgreSQL cluster " + data.string() + " on 127.0.0.1:" + std::to_string(pg_port) + "\n";
  const std::string connection_line = "Database connection string: postgres://quorvel@127.0.0.1:" +
                                      std::to_string(pg_port) + "/quorvel\n";

  {
    SCOPED_TRACE("a fresh clone: the script makes and starts the cluster");
    RunScript run(clone, parent / "run1.log", env, leftovers);
    ASSERT_TRUE(run.wait_listening(10min)) << run.log_tail();
    const std::string log = run.log();
    // The cluster is settled before the build starts.
    const std::size_t cluster_at = log.find(cluster_line);
    ASSERT_NE(cluster_at, std::string::npos) << log;
    EXPECT_LT(cluster_at, log.find("[1/")) << log;
    EXPECT_NE(log.find(connection_line), std::string::npos) << log;
    EXPECT_EQ(read_file(cluster_dir / "clone"), clone.string() + "\n");
    EXPECT_TRUE(fs::exists(data / "PG_VERSION"));
    EXPECT_FALSE(fs::exists(clone / ".data/pg"));

    const pid_t postmaster = postmaster_pid(data);
    ASSERT_GT(postmaster, 0);
    EXPECT_TRUE(alive(postmaster));
    ASSERT_TRUE(testsupport::wait_for_port());
    EXPECT_EQ(testsupport::http_request("/api/openapi.json").status, 200);

    ASSERT_TRUE(run.interrupt(60s).has_value()) << "scripts/run still runs after Ctrl-C\n" << run.log_tail();
    EXPECT_TRUE(eventually([&] { return group_empty(run.pid()); }, 5s)) << "a process of the script is left";
    EXPECT_FALSE(testsupport::port_accepts(3000));
    EXPECT_TRUE(eventually([&] { return !alive(postmaster); }, 5s)) << "the cluster still runs";
    EXPECT_FALSE(fs::exists(data / "postmaster.pid"));
    EXPECT_FALSE(testsupport::port_accepts(pg_port));
  }

  {
    SCOPED_TRACE("the cluster already runs: the script reuses it and leaves it running");
    out.clear();
    ASSERT_EQ(sh("runuser -u postgres -- \"$1/pg_ctl\" -D \"$2\" -l \"$2/server.log\" -w "
                 "-o \"-p $3 -k /tmp -c listen_addresses=127.0.0.1\" start",
                 {pg_bin, data.string(), std::to_string(pg_port)}, out),
              0)
        << out;
    const pid_t postmaster = postmaster_pid(data);
    RunScript run(clone, parent / "run2.log", env, leftovers);
    ASSERT_TRUE(run.wait_listening(2min)) << run.log_tail();
    EXPECT_NE(run.log().find(cluster_line), std::string::npos) << run.log();
    EXPECT_EQ(testsupport::http_request("/api/openapi.json").status, 200);

    ASSERT_TRUE(run.interrupt(60s).has_value()) << "scripts/run still runs after Ctrl-C\n" << run.log_tail();
    EXPECT_TRUE(eventually([&] { return group_empty(run.pid()); }, 5s)) << "a process of the script is left";
    EXPECT_FALSE(testsupport::port_accepts(3000));
    EXPECT_TRUE(alive(postmaster));
    EXPECT_TRUE(testsupport::port_accepts(pg_port));
  }
}
