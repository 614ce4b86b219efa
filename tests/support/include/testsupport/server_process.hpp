#pragma once
// The server under test: a child process with a chosen environment and working folder,
// its stdout and stderr captured. It is killed by pid when the object goes away.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// The built server binary ($QUORVEL_BINARY_DIR/quorvel-backend/quorvel-backend).
std::string server_binary();

class ServerProcess {
 public:
  struct Options {
    std::string binary = server_binary();
    std::vector<std::string> args;
    // Variables to set (a value) or remove (nullopt), applied to the environment of this
    // process, or to an empty one when inherit_environment is false.
    std::map<std::string, std::optional<std::string>> env;
    bool inherit_environment = true;
    std::string workdir;  // empty: the current one
  };

  static constexpr std::string_view listening_line = "Listening on [::]:3000";

  // Starts the process (throws std::runtime_error when it cannot be started).
  explicit ServerProcess(Options options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until stdout holds `line` as a whole line. False when the process closed its
  // output (usually: exited) or the timeout passed first.
  bool wait_for_line(std::string_view line = listening_line,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Throws std::runtime_error with the captured output when the listening line does not
  // come within the timeout.
  void wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Exit status (128 + signal when killed), or nullopt while it still runs after timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // SIGKILL by pid and reap; no-op once it has exited.
  void kill();

  pid_t pid() const { return pid_; }
  std::string stdout_text() const;
  std::string stderr_text() const;
  // The standard error once it holds at least `lines` lines, or as it is when the timeout
  // passes: output reaches this process through a pipe, a little after the server wrote it.
  std::string stderr_lines(std::size_t lines, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void read_output(int out_fd, int err_fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool output_closed_ = false;
  std::thread reader_;
};

// True when something accepts a TCP connection on 127.0.0.1:`port` right now.
bool port_accepts(int port = 3000);

// Waits until something accepts on 127.0.0.1:`port`; false when the timeout passes first.
bool wait_for_port(int port = 3000, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Starts the server and returns it once it accepts on port 3000. The listening line comes
// just before the bind, and a failed bind ends the process: while another server of this
// machine holds the port ("Address already in use"), it starts again every half second
// until `patience` has passed. Throws std::runtime_error with the server's standard error
// when it does not start.
std::unique_ptr<ServerProcess> start_serving(const ServerProcess::Options& options,
                                             std::chrono::seconds patience = std::chrono::seconds(120));

}  // namespace testsupport
