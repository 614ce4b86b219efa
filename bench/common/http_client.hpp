#pragma once
// One keep-alive HTTP/1.1 client of the server on 127.0.0.1:3000, blocking, for benchmarks
// that time each answer.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace bench {

namespace bhttp = boost::beast::http;

class HttpClient {
 public:
  // Connects, trying again for a few seconds while the server comes up.
  HttpClient() {
    for (int attempt = 0;; ++attempt) {
      boost::system::error_code ec;
      socket_.connect({boost::asio::ip::make_address("127.0.0.1"), 3000}, ec);
      if (!ec) break;
      if (attempt == 200) throw std::runtime_error("cannot connect: " + ec.message());
      socket_ = boost::asio::ip::tcp::socket(ioc_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  }

  // POSTs a JSON body to /api/v2/events and returns the answer's status.
  int post_event(std::string body) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/v2/events", 11};
    req.set(bhttp::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    return send(req);
  }

  // GETs `target` and returns the answer's status.
  int get(const std::string& target) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, target, 11};
    return send(req);
  }

 private:
  using Request = bhttp::request<bhttp::string_body>;

  int send(Request& req) {
    req.set(bhttp::field::host, "localhost");
    bhttp::write(socket_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket_, buffer_, res);
    return res.result_int();
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_{ioc_};
  boost::beast::flat_buffer buffer_;
};

}  // namespace bench
