#pragma once
// Socket.IO clients of the server on 127.0.0.1:3000 for the benchmarks: npm socket.io-client
// in node processes (tests/intake_listener.js), each process a group of clients that count
// the events they receive.

#include "testsupport/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// One node process: `clients` clients numbered from `first`. `transports` "polling" or
// "websocket" puts them all on that transport; empty lets the script choose by number
// (client 0 WebSocket alone, client 1 long-polling alone, the others upgrade).
struct ListenerGroup {
  int clients = 0;
  int first = 0;
  std::string transports;
};

class Listeners {
 public:
  // Starts every group and returns once all their clients have joined.
  Listeners(const std::string& source_dir, const std::vector<ListenerGroup>& groups) {
    for (const ListenerGroup& g : groups) {
      int in[2], out[2];
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      testsupport::SpawnOptions o;
      o.argv = {"/usr/bin/node",          source_dir + "/tests/intake_listener.js",
                "http://127.0.0.1:3000",  std::to_string(g.clients),
                "count",                  std::to_string(g.first),
                g.transports};
      o.env = testsupport::current_environment();
      o.stdin_fd = in[0];
      o.stdout_fd = out[1];
      children_.push_back({testsupport::spawn(o), in[1], ::fdopen(out[0], "r")});
      ::close(in[0]);
      ::close(out[1]);
    }
    for (auto& c : children_)
      if (read_line(c).find("ready") == std::string::npos)
        throw std::runtime_error("the Socket.IO clients did not join");
  }

  struct Received {
    long fewest = -1;  // events one client received, the fewest
    int dropped = 0;   // clients the server disconnected
  };

  // Ends the clients and reports what they received.
  Received finish() {
    Received r;
    for (auto& c : children_) {
      ::close(c.stdin_fd);
      std::string line;
      while ((line = read_line(c)).find("counts") == std::string::npos && !line.empty())
        if (line.find("disconnected") != std::string::npos) ++r.dropped;
      ::fclose(c.out);
      int status = 0;
      ::waitpid(c.pid, &status, 0);
      for (std::size_t p = line.find('['); p != std::string::npos && p + 1 < line.size();) {
        char* end = nullptr;
        const long n = std::strtol(line.c_str() + p + 1, &end, 10);
        if (end == line.c_str() + p + 1) break;
        r.fewest = r.fewest < 0 ? n : std::min(r.fewest, n);
        p = static_cast<std::size_t>(end - line.c_str());
      }
    }
    children_.clear();
    return r;
  }

 private:
  struct Child {
    pid_t pid;
    int stdin_fd;
    FILE* out;
  };

  static std::string read_line(Child& c) {
    char buf[65536];
    return std::fgets(buf, sizeof buf, c.out) ? buf : "";
  }

  std::vector<Child> children_;
};

}  // namespace bench
