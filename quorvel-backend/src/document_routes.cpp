/*
 * Answers GET requests for the OpenAPI text and the Swagger UI files. router binds the paths to
 * small coroutines; the document is shared by pointer between answers, while a file is looked up
 * by name and sent from a buffer that shared_body fills once, or answered 304 without a body when
 * matches finds its ETag in the request.
 */
#include "document_routes.hpp"

#include "swagger_ui.hpp"

#include <boost/beast/http/field.hpp>

#include <mutex>
#include <vector>

namespace document_routes {

namespace {

namespace asio = boost::asio;
using http::Context;
using http::Outcome;

// The embedded files are copied into shareable buffers on first request only, so that an
// idle server does not hold a second copy of them.
struct SharedAsset {
  std::once_flag once;
  std::shared_ptr<const std::string> body;
};

std::shared_ptr<const std::string> shared_body(const swagger_ui::Asset& asset) {
  // Sized once and never grown: a std::once_flag can be neither copied nor moved.
  static std::vector<SharedAsset> cache(swagger_ui::assets().size());
  // The index comes from the address, so asset must be an element of swagger_ui::assets() itself,
  // not a copy.
  SharedAsset& slot = cache[static_cast<std::size_t>(&asset - swagger_ui::assets().data())];
  std::call_once(slot.once, [&] { slot.body = std::make_shared<const std::string>(asset.body); });
  return slot.body;
}

// True when an If-None-Match header names `etag` (or is "*").
bool matches(std::string_view if_none_match, std::string_view etag) {
  while (!if_none_match.empty()) {
    // For W/"a", "b" and the etag "b", the first round compares "a" and fails, the second trims
    // the space and matches.
    const std::size_t comma = if_none_match.find(',');
    std::string_view tag = if_none_match.substr(0, comma);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    // Without this stop, npos + 1 would wrap to 0 and the last tag would be compared forever.
    if (comma == std::string_view::npos) break;
    if_none_match.remove_prefix(comma + 1);
  }
  return false;
}

asio::awaitable<Outcome> serve_document(std::shared_ptr<const std::string> document) {
  co_return http::bytes(std::move(document), "application/json");
}

asio::awaitable<Outcome> redirect_to_page(Context&) { co_return http::redirect("/api/swagger-ui/"); }

asio::awaitable<Outcome> serve_file(Context& ctx) {
  const std::string* name = ctx.param("file");
  const swagger_ui::Asset* asset = swagger_ui::find(name ? std::string_view(*name) : std::string_view());
  if (!asset) co_return http::empty(http::status::not_found);

  namespace field = boost::beast::http;
  http::Response res;
  const auto inm = ctx.request()[field::field::if_none_match];
  if (!inm.empty() && matches(std::string_view(inm.data(), inm.size()), asset->etag))
    res = http::empty(http::status::not_modified);
  else
    res = http::bytes(shared_body(*asset), asset->content_type);
  // Set on the 304 as well as on the full answer; no-cache lets a client keep the file but makes
  // it ask again before each use.
  res.set(field::field::etag, asset->etag);
  res.set(field::field::cache_control, "no-cache");
  co_return res;
}

}  // namespace

http::Router router(std::shared_ptr<const std::string> document) {
  http::Router r;
  r.route(http::verb::get, document_path,
          [document = std::move(document)](Context&) { return serve_document(document); });
  r.route(http::verb::get, page_path, redirect_to_page);
  r.route(http::verb::get, "/api/swagger-ui/", serve_file);
  r.route(http::verb::get, "/api/swagger-ui/{file}", serve_file);
  return r;
}

}  // namespace document_routes
