// Interoperation with the real npm socket.io-client 4.x, driven by interop_client.js.

#include "test_server.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/wait.h>

using namespace sio_test;

namespace {

// A node process running interop_client.js; its standard output read line by line.
class NodeClient {
 public:
  NodeClient(unsigned short port, const std::string& mode) {
    const char* src = std::getenv("QUORVEL_SOURCE_DIR");
    const std::filesystem::path script =
        std::filesystem::path(src ? src : ".") / "libs/socketio/tests/interop_client.js";
    const std::string cmd = "node " + script.string() + " " + std::to_string(port) + " " + mode;
    pipe_ = ::popen(cmd.c_str(), "r");
    if (!pipe_) throw std::runtime_error("cannot start node");
  }
  ~NodeClient() {
    if (pipe_) ::pclose(pipe_);
  }

  // The next line without its end; "" at the end of the output.
  std::string line() {
    char buf[8192];
    if (!std::fgets(buf, sizeof buf, pipe_)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Waits for the process; true when it exited with status 0.
  bool succeeded() {
    const int status = ::pclose(std::exchange(pipe_, nullptr));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  FILE* pipe_ = nullptr;
};

// Survives JSON.parse + JSON.stringify unchanged, so the client's report can be compared
// byte for byte.
const std::string lap_payload =
    "{\"event_id\":1767225600000,\"lap\":12,\"driver_id\":3,\"sector_times\":[10234,11456,9876],"
    "\"total_time\":31566,\"driver\":\"Zoë \\\"Flash\\\" Müller\",\"tags\":[\"fastest\",null,true]}";

struct Mode {
  const char* mode;
  const char* transport;
};

class Interop : public ::testing::TestWithParam<Mode> {};

TEST_P(Interop, JoinsAndReceivesTheExactBroadcast) {
  TestServer server(fast_heartbeat());  // a few heartbeats happen during the test
  NodeClient client(server.port, GetParam().mode);
  EXPECT_EQ(client.line(), std::string("joined 1 ") + GetParam().transport);
  ASSERT_TRUE(server.wait_clients(1));
  std::this_thread::sleep_for(700ms);  // past two ping intervals: the client answers them
  ASSERT_FALSE(server.emit("new_lap", lap_payload));
  EXPECT_EQ(client.line(), "event new_lap [" + lap_payload + "]");
  EXPECT_TRUE(client.succeeded());
  EXPECT_TRUE(server.wait_clients(0));
}

INSTANTIATE_TEST_SUITE_P(Transports, Interop,
                         ::testing::Values(Mode{"websocket", "websocket"}, Mode{"polling", "polling"},
                                           Mode{"upgrade", "websocket"}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST(InteropNamespaces, OtherNamespacesAreRefused) {
  TestServer server;
  NodeClient client(server.port, "admin");
  EXPECT_EQ(client.line(), "connect_error \"Invalid namespace\"");
  EXPECT_TRUE(client.succeeded());
}

TEST(InteropReconnect, ClientReconnectsAfterTheServerClosesIt) {
  TestServer server;
  NodeClient client(server.port, "reconnect");
  EXPECT_EQ(client.line(), "joined 1 websocket");
  ASSERT_TRUE(server.wait_clients(1));
  server.io().close();
  EXPECT_EQ(client.line(), "disconnect transport close");
  EXPECT_EQ(client.line(), "joined 2 websocket");
  ASSERT_TRUE(server.wait_clients(1));
  ASSERT_FALSE(server.emit("new_track", "7"));
  EXPECT_EQ(client.line(), "event new_track [7]");
  EXPECT_TRUE(client.succeeded());
}

}  // namespace
