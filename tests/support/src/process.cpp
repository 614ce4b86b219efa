/*
 * Starts child processes with posix_spawn and translates how they ended. spawn only starts a child
 * and leaves the reaping to its caller; run_command builds on it to run a program to its end and
 * collect its output.
 */
#include "testsupport/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {
// The pointers refer to the strings in v, so v must outlive the result and stay unchanged. The
// closing null is the end mark that posix_spawn expects.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}
}  // namespace

pid_t spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("spawn: no program");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Without a given descriptor the child reads end-of-file from /dev/null and cannot wait on the
  // terminal of the test run. The dup2 copies lose close-on-exec, so pipes opened with O_CLOEXEC
  // still reach the child as 0, 1 and 2.
  if (options.stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, 2);
  if (!options.workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workdir.c_str());
  if (options.new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<char*> argv = c_strings(options.argv);
  std::vector<char*> envp = c_strings(options.env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
int exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Output is appended to what the string already holds, with both streams in one pipe. The parent
// closes its write end, or the read loop would never see end-of-file. Reading comes before
// waiting, since a child that fills the pipe blocks until someone reads.
int run_command(const std::vector<std::string>& argv, std::string& output, const std::string& workdir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  SpawnOptions o;
  o.argv = argv;
  o.env = current_environment();
  o.workdir = workdir;
  o.stdout_fd = fds[1];
  o.stderr_fd = fds[1];
  pid_t pid;
  try {
    pid = spawn(o);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_status(status);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}

// Empty PATH entries are skipped, and when nothing matches the result is a path under /usr/bin
// that may not exist; the failure then shows up in spawn.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "/usr/bin/" + name;
}

}  // namespace testsupport
