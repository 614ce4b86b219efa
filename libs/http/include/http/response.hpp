#pragma once
// Answers that handlers build. Every answer is sent with a Content-Length header.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/optional/optional.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace http {

namespace beast = boost::beast;
namespace asio = boost::asio;
using status = beast::http::status;

// A Beast body type whose bytes are either owned by the message or shared with other
// messages. A shared body (a pre-serialised document, an embedded file) is sent straight
// from the shared buffer: nothing is copied per request.
struct Body {
  class value_type {
   public:
    value_type() = default;
    value_type(std::string owned) : owned_(std::move(owned)) {}
    value_type(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}

    std::string_view view() const noexcept { return shared_ ? std::string_view(*shared_) : std::string_view(owned_); }
    std::size_t size() const noexcept { return view().size(); }

   private:
    std::string owned_;
    std::shared_ptr<const std::string> shared_;
  };

  static std::uint64_t size(const value_type& v) noexcept { return v.size(); }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      std::string_view v = body_.view();
      return {{asio::const_buffer(v.data(), v.size()), false}};
    }

   private:
    const value_type& body_;
  };
};

using Response = beast::http::response<Body>;

// Status 200 (or `st`), Content-Type "application/json", the already serialised JSON text.
Response json(std::string body, status st = status::ok);
// Content-Type "text/plain; charset=utf-8".
Response text(status st, std::string body);
// A status and a body alone, without a Content-Type header.
Response bare(status st, std::string body);
// A status with an empty body and no Content-Type header.
Response empty(status st = status::ok);
// 303 See Other with a Location header and an empty body.
Response redirect(std::string_view location);
// Shared bytes with the given content type; further headers (ETag, Cache-Control, ...)
// are set on the returned message by the caller.
Response bytes(std::shared_ptr<const std::string> body, std::string_view content_type, status st = status::ok);

// A value or the answer that rejects the request (used by the query and path readers).
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Response rejection) : v_(std::in_place_index<1>, std::move(rejection)) {}

  explicit operator bool() const noexcept { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  Response& error() { return std::get<1>(v_); }

 private:
  std::variant<T, Response> v_;
};

}  // namespace http
