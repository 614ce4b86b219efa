/*
 * Answers the best-time lists of a track, an event and a driver from the database. Each handler
 * parses its query, returning the parse error before any read, then builds a filtered select and
 * passes it to answer. Without a count, answer sends the rows as they were read; with one,
 * fastest_per_sector picks the row indexes and only those rows are written, in that order.
 */
#include "api/best/best.hpp"

#include "api/read/rows.hpp"

#include <quorvel_db/entity/driver_best.hpp>
#include <quorvel_db/entity/event_best.hpp>
#include <quorvel_db/entity/track_best.hpp>
#include <http/response.hpp>
#include <json/writer.hpp>

#include <algorithm>
#include <numeric>

namespace entity = quorvel_db::entity;

namespace api::best {

namespace asio = boost::asio;

// Sorts indexes, not rows, so the caller can write straight from the database result. With
// (sector, time) rows (1,50), (0,90), (1,40), (0,80) the order is 3, 1, 2, 0, and a count of 1
// keeps 3 and 2.
std::vector<std::size_t> fastest_per_sector(const std::vector<SectorTime>& rows, std::int16_t count) {
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rows[a].sector != rows[b].sector) return rows[a].sector < rows[b].sector;
    return rows[a].time < rows[b].time;
  });
  // Returning after the sort means that a negative count still gives grouped rows, while a missing
  // count never gets here and leaves the order of the read.
  if (count < 0) return order;
  const auto keep = static_cast<std::size_t>(count);
  std::vector<std::size_t> out;
  for (std::size_t i = 0, in_group = 0; i < order.size(); ++i) {
    // The row's position within its sector, from 0; it restarts when the sector differs from the
    // one before, which works only because the order is sorted by sector.
    in_group = (i > 0 && rows[order[i]].sector == rows[order[i - 1]].sector) ? in_group + 1 : 0;
    if (in_group < keep) out.push_back(order[i]);
  }
  return out;
}

namespace {

// Reads the rows of `select` and answers them, all of them or the fastest per sector.
template <class E>
asio::awaitable<http::Outcome> answer(AppState state, orm::Select<E> select, std::optional<std::int16_t> count) {
  using Model = typename E::Model;
  auto rows = co_await orm::read(state.db, select.statement());
  if (!rows || !count) co_return read::rows_answer<Model>(rows);
  std::string body;
  json::writer w(body);
  orm::RowWriter writer(*rows, orm::columns_of<Model>);
  // Every row is checked before anything is written, including rows the count will drop, so a bad
  // row gives an error answer and not half an array.
  for (int r = 0; r < rows->rows(); ++r)
    if (!writer.fits(r)) co_return abort_request(query_failed, read::row_error<Model>(*rows));
  auto sectors = read::column_values<std::int16_t>(*rows, "sector");
  auto times = read::column_values<std::int32_t>(*rows, "time");
  if (!sectors || !times) co_return abort_request(query_failed, read::row_error<Model>(*rows));
  // Entry i describes result row i, which is what lets the kept indexes serve as row numbers
  // below.
  std::vector<SectorTime> keys(sectors->size());
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = SectorTime{(*sectors)[i], (*times)[i]};
  const std::vector<std::size_t> kept = fastest_per_sector(keys, *count);
  writer.reserve(w, static_cast<int>(kept.size()));
  w.begin_array();
  for (std::size_t i : kept) writer.write(w, static_cast<int>(i));
  w.end_array();
  co_return http::json(std::move(body));
}

}  // namespace

asio::awaitable<http::Outcome> get_track_best(AppState state, http::Context& ctx) {
  namespace track_best = entity::track_best;
  auto q = http::query::read(track_best_query, ctx.query());
  if (!q) co_return std::move(q.error());
  // The lock is taken on every request; the id is used only when no track is given.
  const std::int16_t active = state.active_track_id.get();
  const std::int16_t track = q->track.value_or(active);
  co_return co_await answer(
      std::move(state), orm::find<track_best::Entity>().filter(orm::eq(track_best::Column::track, track)), q->count);
}

asio::awaitable<http::Outcome> get_event_best(AppState state, http::Context& ctx) {
  namespace event_best = entity::event_best;
  auto q = http::query::read(event_best_query, ctx.query());
  if (!q) co_return std::move(q.error());
  co_return co_await answer(
      std::move(state), orm::find<event_best::Entity>().filter(orm::eq(event_best::Column::event, q->event)), q->count);
}

asio::awaitable<http::Outcome> get_driver_best(AppState state, http::Context& ctx) {
  namespace driver_best = entity::driver_best;
  using C = driver_best::Column;
  auto q = http::query::read(driver_best_query, ctx.query());
  if (!q) co_return std::move(q.error());
  auto select = orm::find<driver_best::Entity>();
  // Each filter call changes `select` in place. The driver filter is unconditional, so with
  // neither track nor event the list covers all of that driver's rows.
  if (q->track) select.filter(orm::eq(C::track, *q->track));
  if (q->event) select.filter(orm::eq(C::event, *q->event));
  select.filter(orm::eq(C::driver, q->driver));
  co_return co_await answer(std::move(state), std::move(select), q->count);
}

}  // namespace api::best
