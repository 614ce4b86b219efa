/*
 * Answers the two lap lookups from the laps table. Each handler parses the query string through
 * its record, returns the reader's refusal at once if that fails, and otherwise builds a select.
 * get_lap runs its select directly, while get_laps hands a page read to shared_answer along with
 * state from AppState.
 */
#include "api/laps/laps.hpp"

#include "api/read/paging.hpp"
#include "api/read/since_intake.hpp"
#include "api/reads_under_way.hpp"

#include <http/response.hpp>

namespace entity = quorvel_db::entity;

namespace api::laps {

namespace asio = boost::asio;
namespace rows = entity::laps;

asio::awaitable<http::Outcome> get_lap(AppState state, http::Context& ctx) {
  auto q = http::query::read(lap_query, ctx.query());
  if (!q) co_return std::move(q.error());
  auto select = orm::find<rows::Entity>()
                    .filter(orm::eq(rows::Column::event_id, q->event))
                    .filter(orm::eq(rows::Column::driver_id, q->driver))
                    .filter(orm::eq(rows::Column::lap, q->lap))
                    .limit(1);
  co_return read::row_or_null_answer<rows::Model>(co_await orm::read(state.db, select.statement()));
}

asio::awaitable<http::Outcome> get_laps(AppState state, http::Context& ctx) {
  auto q = http::query::read(multi_laps_query, ctx.query());
  if (!q) co_return std::move(q.error());
  // An absent key becomes a condition that always holds, so event 5 without a driver pages the
  // laps of every driver in event 5.
  auto listing = orm::find<rows::Entity>()
                     .filter(q->event ? orm::eq(rows::Column::event_id, *q->event) : orm::Condition::always())
                     .filter(q->driver ? orm::eq(rows::Column::driver_id, *q->driver) : orm::Condition::always())
                     .order_by(rows::Column::event_id)
                     .order_by(rows::Column::lap)
                     .order_by(rows::Column::driver_id);
  // Captured by value, so the read needs nothing from q. The awaitable from paginate refers to the
  // closure's own db, so the closure has to outlive it.
  auto read = [db = state.db, reads = state.reads_under_way, intake = state.intake_lock, listing = std::move(listing),
               pagination = q->pagination] {
    return read::paginate(db, listing, pagination, read::CountSharing{reads->laps_counts, *intake});
  };
  co_return co_await read::shared_answer(state.reads_under_way->laps_pages, *state.intake_lock, ctx.query(), read);
}

}  // namespace api::laps
