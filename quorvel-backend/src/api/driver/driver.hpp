#pragma once

#include "app_state.hpp"

#include <http/handler.hpp>

#include <boost/asio/awaitable.hpp>

namespace api::driver {

// GET "/api/v2/drivers": every drivers row.
boost::asio::awaitable<http::Outcome> get_all(AppState state, http::Context& ctx);

// GET "/api/v2/driver/by-id/{driver}": the driver, or 404 "Not Found".
boost::asio::awaitable<http::Outcome> get_by_id(AppState state, http::Context& ctx);

// GET "/api/v2/driver/by-name/{driver}": the one driver with exactly that name; 404 "Not
// Found" when there is none, 400 "More than one driver with given name exists" when there
// are several.
boost::asio::awaitable<http::Outcome> get_by_name(AppState state, http::Context& ctx);

}  // namespace api::driver
