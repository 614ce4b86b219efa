// A client that stops reading while broadcasts go out is disconnected once its queue is
// full; every other client still gets every broadcast, in order, and no broadcast fails.

#include "test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

using namespace sio_test;

namespace {

std::string lap(int seq, std::size_t pad) {
  return "{\"event_id\":1767225600000,\"lap\":" + std::to_string(seq) + ",\"driver_id\":7,\"pad\":\"" +
         std::string(pad, 'p') + "\"}";
}

// Heartbeats far apart: only a full queue may end a session here.
socketio::Settings no_heartbeat() { return heartbeat(60s, 60s); }

// Clients that read every broadcast on threads of their own, counting what arrived in order.
class Readers {
 public:
  Readers(unsigned short port, int clients, int broadcasts, std::size_t pad) : received_(clients) {
    for (int i = 0; i < clients; ++i) {
      clients_.push_back(std::make_unique<WsClient>(port));
      clients_.back()->open_and_join();
    }
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, c, broadcasts, pad] {
        try {
          for (int seq = 0; seq < broadcasts; ++seq) {
            if (clients_[c]->read() != "42[\"new_lap\"," + lap(seq, pad) + "]") ++wrong_;
            ++received_[c];
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "client %d after %d: %s\n", c, received_[c].load(), e.what());
          ++failed_;
        }
      });
    }
  }
  ~Readers() { join(); }

  int slowest() const {
    int m = INT32_MAX;
    for (const auto& r : received_) m = std::min(m, r.load());
    return m;
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::atomic<int> wrong_{0};
  std::atomic<int> failed_{0};

 private:
  std::vector<std::unique_ptr<WsClient>> clients_;
  std::vector<std::atomic<int>> received_;
  std::vector<std::thread> threads_;
};

// Sends `broadcasts` laps from inside the server's io_context, paced as a race does: a
// broadcast only once every reader is within `window` broadcasts of it, so that the
// readers never fill their own queues. Returns the first failure, if any.
asio::awaitable<std::string> send_laps(socketio::SocketIo io, const Readers* readers, int broadcasts, std::size_t pad,
                                       int window, int check_at, std::size_t clients_at_check) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int seq = 0; seq < broadcasts; ++seq) {
    while (readers->slowest() < seq - window) {
      if (readers->failed_ > 0) co_return "a reader failed";
      pause.expires_after(100us);
      co_await pause.async_wait(asio::use_awaitable);
    }
    if (auto ec = co_await io.emit("new_lap", lap(seq, pad))) co_return "broadcast failed: " + ec.message();
    if (seq == check_at && io.client_count() != clients_at_check) co_return "the slow client is still there";
  }
  co_return std::string{};
}

TEST(SlowClient, IsDroppedWhileTheOthersGetEveryBroadcastInOrder) {
  constexpr int broadcasts = 1000;
  TestServer server(no_heartbeat());

  // The slow client joins over long-polling and then stops polling: everything sent to
  // it stays in its queue.
  HttpClient slow(server.port);
  const std::string slow_sid = sid_of(slow.get(polling_target()).body());
  ASSERT_EQ(slow.post(polling_target(slow_sid), "40").body(), "ok");

  Readers fast(server.port, 50, broadcasts, 200);
  ASSERT_TRUE(server.wait_clients(51));
  EXPECT_EQ(server.run(send_laps(server.io(), &fast, broadcasts, 200, 64, 200, 50)), "");
  fast.join();
  EXPECT_EQ(fast.failed_, 0);
  EXPECT_EQ(fast.wrong_, 0);
  EXPECT_EQ(fast.slowest(), broadcasts);
  EXPECT_EQ(server.io().client_count(), 50u);
  EXPECT_EQ(slow.get(polling_target(slow_sid)).body(), "{\"code\":1,\"message\":\"Session ID unknown\"}");
}

// The kernel's largest send buffer for one connection: what a stalled WebSocket client
// can absorb before its queue starts to fill.
std::size_t max_send_buffer() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t lo = 0, def = 0, max = 0;
  if (f >> lo >> def >> max) return max;
  return 4u << 20;
}

TEST(SlowClient, StalledWebSocketIsCutOnceKernelBuffersAndQueueAreFull) {
  constexpr std::size_t pad = 64 * 1024;
  const int broadcasts = static_cast<int>(128 + 2 * (max_send_buffer() / pad) + 64);
  TestServer server(no_heartbeat());

  // A tiny receive buffer and no reads: the connection stalls.
  WsClient stalled(server.port, "/socket.io/?EIO=4&transport=websocket", 4096);
  stalled.open_and_join();
  Readers fast(server.port, 2, broadcasts, pad);
  ASSERT_TRUE(server.wait_clients(3));
  EXPECT_EQ(server.run(send_laps(server.io(), &fast, broadcasts, pad, 32, -1, 0)), "");
  fast.join();
  EXPECT_EQ(fast.failed_, 0);
  EXPECT_EQ(fast.wrong_, 0);
  EXPECT_TRUE(server.wait_clients(2));

  // What the kernel had taken still arrives, then the connection ends.
  int buffered = 0;
  for (;;) {
    auto r = stalled.try_read();
    if (!r.text) {
      EXPECT_NE(r.error, asio::error::would_block) << "the stalled client was not disconnected";
      break;
    }
    ++buffered;
  }
  EXPECT_LT(buffered, broadcasts);
}

}  // namespace
