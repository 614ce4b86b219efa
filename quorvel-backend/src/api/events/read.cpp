/*
 * Answers the two event reads: a filtered page of events rows, and one event with standings worked
 * out from its laps. Both parse the query first and return its error before any statement is
 * built. The single read tallies the lap times per driver, has the tally turned into points and
 * matches those to the event's driver list. It goes through read::shared_answer, which is given
 * the same lock that the intake's handlers run behind.
 */
#include "api/events/read.hpp"

#include "api/read/lap_times.hpp"
#include "api/read/rows.hpp"
#include "api/read/since_intake.hpp"
#include "api/reads_under_way.hpp"

#include <quorvel_db/entity/laps.hpp>
#include <http/response.hpp>
#include <json/codec.hpp>

#include <algorithm>

namespace entity = quorvel_db::entity;

namespace api::events {

namespace asio = boost::asio;
namespace events = entity::events;
namespace laps = entity::laps;

std::string to_json(const EventExtended& e) { return json::to_string(e); }

std::vector<std::pair<std::int16_t, std::int16_t>> event_standings(
    const std::vector<std::int16_t>& driver_ids, const std::vector<shared_types::EventPoints>& points) {
  std::vector<std::pair<std::int16_t, std::int16_t>> out;
  out.reserve(driver_ids.size());
  for (std::int16_t id : driver_ids) {
    // A listed driver without an entry in `points` gets 0; an entry for a driver who is not listed
    // is left out.
    auto it =
        std::find_if(points.begin(), points.end(), [&](const shared_types::EventPoints& p) { return p.driver == id; });
    out.emplace_back(id, it == points.end() ? std::int16_t{0} : it->points);
  }
  // The sort has to be stable to keep ties in list order: ids 4, 7, 9 with 10, 25, 10 points come
  // out as 7, 4, 9.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

asio::awaitable<http::Outcome> get_event(AppState state, http::Context& ctx) {
  auto q = http::query::read(event_query, ctx.query());
  if (!q) co_return std::move(q.error());
  using C = events::Column;
  // A parameter left out becomes a condition that always holds. Event ids are instants in Unix
  // milliseconds, so descending ids put the newest first.
  auto listing = orm::find<events::Entity>()
                     .filter(q->season ? orm::eq(C::season_id, *q->season) : orm::Condition::always())
                     .filter(q->driver ? orm::overlaps(C::driver_ids, std::vector<std::int16_t>{*q->driver})
                                       : orm::Condition::always())
                     .filter(q->track ? orm::eq(C::track_id, *q->track) : orm::Condition::always())
                     .order_by(C::id, orm::Order::desc);
  co_return co_await read::paginate(state.db, std::move(listing), q->pagination);
}

namespace {

// The event with its laps and standings, or null; `answered` is called once the database has
// answered.
asio::awaitable<http::Outcome> event_with_laps(pg::Pool db, std::int64_t id, read::Answered answered) {
  // The laps are asked for with the event, in the same round trip; they are of no use when
  // the event is absent, but reading them costs less than a second round trip.
  std::vector<orm::Statement> statements{
      orm::find<events::Entity>().filter(orm::eq(events::Column::id, id)).one_statement(),
      orm::find<laps::Entity>().filter(orm::eq(laps::Column::event_id, id)).statement()};
  // The results are read by position below: 0 is the event, 1 its laps.
  auto results = co_await orm::run_at_once(db, std::move(statements));
  answered();
  auto event = orm::first_row<events::Model>(results[0]);
  if (!event) co_return abort_request(track_or_event_step_failed, event.error());
  // The outer check is for a failed statement, this one for an absent row. It comes before the
  // laps result is looked at, so a failure there does not matter for an unknown id.
  if (!*event) co_return http::json("null");

  const auto& rows = results[1];
  if (!rows) co_return abort_request(query_failed, rows.error());
  auto times = read::read_lap_times(*rows);
  if (!times) co_return abort_request(query_failed, times.error());

  shared_types::EventTally tally;
  for (const read::LapTime& t : *times) tally.add(t.driver, t.time);
  EventExtended answer{std::move(**event), {}};
  // The ids are read from `answer`, since the row was moved there. A null driver list gives empty
  // standings, even when laps are stored.
  answer.standings = event_standings(answer.event.driver_ids.value_or(std::vector<std::int16_t>{}),
                                     shared_types::place_drivers(tally.take()));
  co_return http::json(to_json(answer));
}

}  // namespace

asio::awaitable<http::Outcome> get_event_v3(AppState state, http::Context& ctx) {
  auto q = http::query::read(single_event_query, ctx.query());
  if (!q) co_return std::move(q.error());
  auto read = [db = state.db, id = q->id](const read::Answered& answered) { return event_with_laps(db, id, answered); };
  co_return co_await read::shared_answer(state.reads_under_way->events, *state.intake_lock, ctx.query(), read);
}

}  // namespace api::events
