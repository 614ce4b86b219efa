#pragma once

#include "api/reads_under_way.hpp"
#include "app_state.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <utility>

// A server state for tests of the router: empty live values but the active track id, the
// given pool, a Socket.IO server on `ioc` without clients, and a pool for long decodes.
inline AppState test_state(pg::Pool db, boost::asio::io_context& ioc, std::int16_t active_track_id = 0) {
  return AppState{
      .active_track_id = decltype(AppState::active_track_id)(active_track_id),
      .current_event = {},
      .current_laps = {},
      .drivers_cache = {},
      .cars_cache = {},
      .current_event_state = {},
      .db = std::move(db),
      .io = socketio::SocketIo(ioc.get_executor()),
      .intake_executor = ioc.get_executor(),
      .side_executor = {},
      .reads_under_way = std::make_shared<api::ReadsUnderWay>(),
      .cpu_pool = app_state::make_cpu_pool(),
  };
}
