/*
 * Builds the responses that handlers return. The helpers go through make(), which sets the status
 * and moves the body in, and then add at most one header. The content length is left to the
 * sender.
 */
#include "http/response.hpp"

#include <boost/beast/http/field.hpp>

namespace http {

std::string Body::value_type::text() const {
  if (!in_pieces()) return std::string(view());
  std::string out;
  out.reserve(size());
  for (const auto& p : pieces_) out.append(static_cast<const char*>(p.data()), p.size());
  return out;
}

namespace {

Response make(status st, Body::value_type body) {
  // 11 means HTTP/1.1; the session replaces it with the request's own version before sending.
  Response r(st, 11);
  r.body() = std::move(body);
  return r;
}

}  // namespace

Response json(std::string body, status st) {
  Response r = make(st, std::move(body));
  r.set(beast::http::field::content_type, "application/json");
  return r;
}

Response text(status st, std::string body) {
  Response r = make(st, std::move(body));
  r.set(beast::http::field::content_type, "text/plain; charset=utf-8");
  return r;
}

// Sets no Content-Type, unlike text() and json().
Response bare(status st, std::string body) { return make(st, std::move(body)); }

Response empty(status st) { return make(st, {}); }

Response redirect(std::string_view location) {
  Response r = make(status::see_other, {});
  r.set(beast::http::field::location, location);
  return r;
}

Response bytes(std::shared_ptr<const std::string> body, std::string_view content_type, status st) {
  Response r = make(st, std::move(body));
  r.set(beast::http::field::content_type, content_type);
  return r;
}

// The buffers only point at memory, so `owner` goes into the body with them to keep that memory
// alive.
Response pieces(std::vector<asio::const_buffer> pieces, std::shared_ptr<const void> owner,
                std::string_view content_type, status st) {
  Response r = make(st, Body::value_type(std::move(pieces), std::move(owner)));
  r.set(beast::http::field::content_type, content_type);
  return r;
}

}  // namespace http
