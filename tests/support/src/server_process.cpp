/*
 * Runs the server as a child, collects its output on a background thread and lets tests wait for
 * lines, for its exit or for its port. The constructor spawns the child with two pipes and hands
 * their read ends to read_output, which appends to out_ and err_ under mu_ and wakes wait_for_line
 * through cv_. The exit status lives in status_, outside that lock: wait_exit and kill both reap
 * the child and record it there, so they should not run on two threads at once. start_serving
 * joins these steps into one call.
 */
#include "testsupport/server_process.hpp"

#include "testsupport/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

std::string server_binary() {
  const char* dir = std::getenv("QUORVEL_BINARY_DIR");
  // An empty variable counts as unset, and both cases fall back to the current folder.
  return std::string(dir && *dir ? dir : ".") + "/quorvel-backend/quorvel-backend";
}

ServerProcess::ServerProcess(Options options) {
  std::map<std::string, std::string> env;
  if (options.inherit_environment) {
    for (const std::string& e : current_environment()) {
      std::size_t eq = e.find('=');
      // Only the first '=' separates, so "A=b=c" gives the name A and the value "b=c". Entries
      // without one are dropped.
      if (eq != std::string::npos) env.emplace(e.substr(0, eq), e.substr(eq + 1));
    }
  }
  // Applied after the inherited variables, so that a value given here replaces an inherited one
  // and nullopt removes it.
  for (const auto& [k, v] : options.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }

  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  SpawnOptions o;
  o.argv.push_back(options.binary);
  o.argv.insert(o.argv.end(), options.args.begin(), options.args.end());
  for (const auto& [k, v] : env) o.env.push_back(k + "=" + v);
  o.workdir = options.workdir;
  o.stdout_fd = out[1];
  o.stderr_fd = err[1];
  try {
    pid_ = spawn(o);
  } catch (...) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    throw;
  }
  ::close(out[1]);
  ::close(err[1]);
  // The write ends are closed in this process by now, so the reader sees end-of-file once the
  // child's side is closed. The read ends belong to the thread from here on, and read_output
  // closes them.
  reader_ = std::thread([this, o = out[0], e = err[0]] { read_output(o, e); });
}

ServerProcess::~ServerProcess() {
  // The kill must come before the join: the reader runs until both pipes close, which a living
  // server would put off without limit.
  kill();
  if (reader_.joinable()) reader_.join();
}

// Serves both pipes from one loop, so a server that writes much to one stream is not blocked while
// the other is silent.
void ServerProcess::read_output(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream drops out while the other one is
        // still read.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }
  // Wakes waiters that would otherwise sleep until their timeout although no more output can come.
  std::lock_guard lock(mu_);
  output_closed_ = true;
  cv_.notify_all();
}

bool ServerProcess::wait_for_line(std::string_view line, std::chrono::milliseconds timeout) {
  auto has_line = [&] {
    // A match counts only when it starts the text or follows a newline, and when a line end comes
    // after it. A line whose end has not arrived yet is therefore not reported, and the search
    // moves on by one character after a rejected match.
    for (std::size_t pos = 0; (pos = out_.find(line, pos)) != std::string::npos; ++pos) {
      bool starts = pos == 0 || out_[pos - 1] == '\n';
      std::size_t end = pos + line.size();
      bool ends = end < out_.size() && (out_[end] == '\n' || out_[end] == '\r');
      if (starts && ends) return true;
    }
    return false;
  };
  std::unique_lock lock(mu_);
  // The second check settles what ended the wait: a line printed just before the output closed
  // still counts, while a close without it gives false.
  return cv_.wait_for(lock, timeout, [&] { return has_line() || output_closed_; }) && has_line();
}

void ServerProcess::wait_ready(std::chrono::milliseconds timeout) {
  if (!wait_for_line(listening_line, timeout))
    throw std::runtime_error("the server did not print \"" + std::string(listening_line) + "\"\nstdout:\n" +
                             stdout_text() + "\nstderr:\n" + stderr_text());
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // The child is polled before the deadline is checked, so even a zero timeout notices an exit
    // that has already happened.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = exit_status(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ServerProcess::kill() {
  // Once the status is stored the pid may belong to another process, so no signal is sent.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = exit_status(status);
}

std::string ServerProcess::stdout_text() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ServerProcess::stderr_text() const {
  std::lock_guard lock(mu_);
  return err_;
}

// Counts newline characters, so an unfinished last line is not counted, though it is part of the
// returned text.
std::string ServerProcess::stderr_lines(std::size_t lines, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string err = stderr_text();
    if (static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n')) >= lines ||
        std::chrono::steady_clock::now() >= deadline)
      return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Tries every 10 ms; with a zero timeout it returns false without trying.
bool wait_for_port(int port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (port_accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::unique_ptr<ServerProcess> start_serving(const ServerProcess::Options& options, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto s = std::make_unique<ServerProcess>(options);
    s->wait_ready();
    // The listening line does not prove that the bind worked, so the server gets 300 ms to exit.
    // Still running after that, it is expected to accept connections, and wait_for_port confirms
    // it.
    if (!s->wait_exit(std::chrono::milliseconds(300))) {
      if (!wait_for_port()) throw std::runtime_error("port 3000 not accepting: " + s->stderr_text());
      return s;
    }
    if (s->stderr_text().find("Address already in use") == std::string::npos ||
        std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("server did not start: " + s->stderr_text());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace testsupport
