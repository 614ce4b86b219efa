#include "api/events/store.hpp"

namespace api::events {

boost::asio::awaitable<orm::Result<pg::PooledConnection>> borrow(pg::Pool pool) {
  co_return co_await orm::acquire(pool);
}

std::string failure(std::string_view what, const orm::Error& error) {
  std::string out(what);
  out += ": ";
  out += error.message();
  return out;
}

}  // namespace api::events
