#pragma once
// Answers that handlers build. Every answer is sent with a Content-Length header.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/optional/optional.hpp>

#include <cassert>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace http {

namespace beast = boost::beast;
namespace asio = boost::asio;
using status = beast::http::status;

// A Beast body type whose bytes are owned by the message, shared with other messages, or
// several shared pieces. A shared body (a pre-serialised document, an embedded file) is sent
// straight from the shared buffer, and a body of pieces (an answer's own head beside a large
// text that many answers share) as one buffer sequence, in as few writes as one buffer of the
// same bytes: nothing is copied per request.
struct Body {
  class value_type {
   public:
    value_type() = default;
    value_type(std::string owned) : owned_(std::move(owned)) {}
    value_type(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}
    // The pieces sent one after the other; `owner` keeps the memory they point into alive
    // and unchanged until the message is gone.
    value_type(std::vector<asio::const_buffer> pieces, std::shared_ptr<const void> owner)
        : pieces_(std::move(pieces)), owner_(std::move(owner)), in_pieces_(true) {
      for (const auto& p : pieces_) pieces_size_ += p.size();
    }

    bool in_pieces() const noexcept { return in_pieces_; }
    // The bytes of a body that is not in pieces.
    std::string_view view() const noexcept {
      assert(!in_pieces());
      return shared_ ? std::string_view(*shared_) : std::string_view(owned_);
    }
    // The pieces of a body in pieces.
    std::span<const asio::const_buffer> pieces() const noexcept { return pieces_; }
    std::size_t size() const noexcept { return in_pieces() ? pieces_size_ : view().size(); }
    // All bytes, copied: for tests and diagnostics.
    std::string text() const;
    // Moves an owned body into shared memory, so that copies of the message share its bytes.
    void share() {
      if (!in_pieces_ && !shared_) shared_ = std::make_shared<const std::string>(std::exchange(owned_, {}));
    }

   private:
    std::string owned_;
    std::shared_ptr<const std::string> shared_;
    std::vector<asio::const_buffer> pieces_;
    std::shared_ptr<const void> owner_;
    bool in_pieces_ = false;
    std::size_t pieces_size_ = 0;
  };

  static std::uint64_t size(const value_type& v) noexcept { return v.size(); }

  class writer {
   public:
    using const_buffers_type = std::span<const asio::const_buffer>;

    template <bool isRequest, class Fields>
    writer(const beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    // The whole body at once: Beast sends it with the header, as one buffer sequence.
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (body_.in_pieces()) return {{body_.pieces(), false}};
      std::string_view v = body_.view();
      one_ = asio::const_buffer(v.data(), v.size());
      return {{const_buffers_type(&one_, 1), false}};
    }

   private:
    const value_type& body_;
    asio::const_buffer one_;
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
// The pieces sent one after the other, with the given content type (see Body).
Response pieces(std::vector<asio::const_buffer> pieces, std::shared_ptr<const void> owner,
                std::string_view content_type, status st = status::ok);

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
