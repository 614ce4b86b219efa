/*
 * Finds the handler for a method and path and runs it. Routes sit in one vector, and two maps, one
 * by exact path and one by template shape, hold indexes into it, which stay valid as the vector
 * grows. dispatch() matches the path before the method, so a known path with an unhandled method
 * is answered with 405, while an unknown path goes to the fallback or gets 404. Matching works on
 * the raw path; only the parameters cut from it are decoded.
 */
#include "http/router.hpp"

#include "decode.hpp"

#include "base/string_map.hpp"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace http {

std::string_view Context::path() const {
  std::string_view t = request().target();
  return t.substr(0, t.find('?'));
}

std::string_view Context::query() const {
  std::string_view t = request().target();
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

// The pointer refers to the context's own storage. Null means that the matched route has no
// parameter of that name.
const std::string* Context::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return &v;
  }
  return nullptr;
}

namespace {

// "/a/b" gives "a" and "b", "/a/" gives "a" and an empty segment, and "/" gives one empty segment.
// The path must not be empty, or substr(1) would throw; both callers check that first.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;  // paths begin with "/"
  for (;;) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_param(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

asio::awaitable<Outcome> answer_not_found(Context&) { co_return empty(status::not_found); }

struct Route {
  std::string path;
  std::vector<std::string> segments;  // for templates
  std::vector<std::pair<verb, Handler>> methods;

  const Handler* find(verb m) const {
    for (const auto& [v, h] : methods) {
      if (v == m) return &h;
    }
    // HEAD without a handler of its own runs the GET handler; the session then sends only the
    // header.
    if (m == verb::head) return find(verb::get);
    return nullptr;
  }

  std::string allow() const {
    std::string out;
    bool get = false, head = false;
    for (const auto& [v, h] : methods) {
      if (!out.empty()) out += ',';
      out += beast::http::to_string(v);
      get |= v == verb::get;
      head |= v == verb::head;
    }
    // Lists the HEAD that find() serves through GET: handlers for GET and POST give
    // "GET,POST,HEAD".
    if (get && !head) out += ",HEAD";
    return out;
  }
};

}  // namespace

struct Router::Impl {
  std::vector<Route> routes;
  base::StringMap<std::size_t> exact;  // path -> route, searched without a copy per request
  std::unordered_map<std::string, std::size_t> templates;  // shape ("{}" for parameters) -> route
  Handler fallback;

  // The reference points into `routes` and holds only until the next route is appended.
  Route& route_for(std::string_view path) {
    if (path.empty() || path.front() != '/') {
      throw std::invalid_argument("route path must begin with \"/\": \"" + std::string(path) + "\"");
    }
    auto segs = split(path);
    bool templated = std::any_of(segs.begin(), segs.end(), is_param);
    if (!templated) {
      // routes.size() is the index the new route will get, so the push must follow at once when
      // the key is fresh.
      auto [it, fresh] = exact.try_emplace(std::string(path), routes.size());
      if (fresh) routes.push_back(Route{std::string(path), {}, {}});
      return routes[it->second];
    }
    std::string shape;
    // Parameter names are left out of the shape: "/a/{id}" and "/a/{name}" both become "/a/{}" and
    // conflict, since no request could tell them apart. The very same path again returns its
    // route, ready for another method.
    for (auto s : segs) shape.append("/").append(is_param(s) ? std::string_view("{}") : s);
    auto [it, fresh] = templates.try_emplace(shape, routes.size());
    if (fresh) {
      routes.push_back(Route{std::string(path), std::vector<std::string>(segs.begin(), segs.end()), {}});
    } else if (routes[it->second].path != path) {
      throw std::invalid_argument("route \"" + std::string(path) + "\" conflicts with \"" + routes[it->second].path +
                                  "\"");
    }
    return routes[it->second];
  }

  void add(verb method, std::string_view path, Handler handler) {
    Route& r = route_for(path);
    for (const auto& m : r.methods) {
      if (m.first == method) {
        throw std::invalid_argument("second handler for " + std::string(beast::http::to_string(method)) + " " +
                                    std::string(path));
      }
    }
    r.methods.emplace_back(method, std::move(handler));
  }

  // The matching route and its decoded parameters.
  const Route* match(std::string_view path, std::vector<std::pair<std::string, std::string>>& params) const {
    // An exact path wins over every template.
    if (auto it = exact.find(path); it != exact.end()) return &routes[it->second];
    if (templates.empty() || path.empty() || path.front() != '/') return nullptr;
    auto segs = split(path);
    const Route* best = nullptr;
    for (const auto& [shape, index] : templates) {
      const Route& r = routes[index];
      if (r.segments.size() != segs.size()) continue;
      bool ok = true;
      for (std::size_t i = 0; i < segs.size() && ok; ++i) {
        // A parameter needs at least one character, so "/a/" does not match "/a/{id}".
        ok = is_param(r.segments[i]) ? !segs[i].empty() : r.segments[i] == segs[i];
      }
      if (!ok) continue;
      if (best) {
        // At the first segment where the two differ in kind, the literal one wins.
        for (std::size_t i = 0; i < segs.size(); ++i) {
          // For "/a/b", "/a/{x}" beats "/{y}/b" on the first segment. Two matching templates must
          // differ in kind somewhere, or they would share a shape, so the map's iteration order
          // does not affect the result.
          bool a = is_param(r.segments[i]), b = is_param(best->segments[i]);
          if (a != b) {
            if (!a) best = &r;
            break;
          }
        }
      } else {
        best = &r;
      }
    }
    if (best) {
      for (std::size_t i = 0; i < segs.size(); ++i) {
        const auto& s = best->segments[i];
        // Decoding after the split keeps an escaped "%2F" inside its parameter instead of starting
        // a new segment. The substr() strips the braces from the name.
        if (is_param(s)) params.emplace_back(s.substr(1, s.size() - 2), detail::percent_decode(segs[i], false));
      }
    }
    return best;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying or replacing the owned Impl needs its complete type.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(verb method, std::string_view path, Handler handler) {
  impl_->add(method, path, std::move(handler));
  return *this;
}

Router& Router::fallback(Handler handler) {
  impl_->fallback = std::move(handler);
  return *this;
}

Router& Router::merge(Router other) {
  if (other.impl_->fallback) {
    if (impl_->fallback) throw std::invalid_argument("both merged routers have a fallback");
    impl_->fallback = std::move(other.impl_->fallback);
  }
  for (auto& r : other.impl_->routes) {
    // Going through add() applies the same conflict and duplicate checks as direct registration,
    // and gives the routes new indexes in this router.
    for (auto& [m, h] : r.methods) impl_->add(m, r.path, std::move(h));
  }
  return *this;
}

std::vector<std::pair<verb, std::string>> Router::routes() const {
  std::vector<std::pair<verb, std::string>> out;
  for (const Route& r : impl_->routes) {
    for (const auto& m : r.methods) out.emplace_back(m.first, r.path);
  }
  return out;
}

asio::awaitable<Outcome> Router::dispatch(Context& ctx) const {
  std::vector<std::pair<std::string, std::string>> params;
  if (const Route* r = impl_->match(ctx.path(), params)) {
    if (const Handler* h = r->find(ctx.method())) {
      // The parameters must be in the context before the handler starts, as it reads them through
      // param().
      ctx.set_params(std::move(params));
      co_return co_await (*h)(ctx);
    }
    Response res = empty(status::method_not_allowed);
    res.set(beast::http::field::allow, r->allow());
    co_return res;
  }
  if (impl_->fallback) co_return co_await impl_->fallback(ctx);
  co_return empty(status::not_found);
}

Handler default_fallback() { return answer_not_found; }

}  // namespace http
