#include "api/season/season.hpp"

#include "api/read/rows.hpp"
#include "api/read/shared_answer.hpp"
#include "api/season/ranking_read.hpp"
#include "api/shared_reads.hpp"
#include "shared_types/points.hpp"

#include <quorvel_db/entity/events.hpp>
#include <quorvel_db/entity/laps.hpp>
#include <quorvel_db/entity/seasons.hpp>
#include <http/response.hpp>
#include <json/codec.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

namespace entity = quorvel_db::entity;

namespace api::season {

namespace asio = boost::asio;
namespace seasons = entity::seasons;

namespace {

SeasonRanking failed(http::Abort end) {
  SeasonRanking r;
  r.failed = std::move(end);
  return r;
}

// The ranking from the season's lap rows.
SeasonRanking ranking_of(api::laps::LapTimeReader& rows) {
  auto times = rows.take();
  if (!times) return failed(abort_request(query_failed, times.error()));
  SeasonRanking ranking{{}, false, ranked_standings(*times), nullptr};
  ranking.ranked_json = std::make_shared<const std::string>(to_json(ranking.ranked));
  return ranking;
}

// The season's laps as one statement sees them, read on one connection: the newest season's
// id first when none is given, sent with the connection's check. The rows are decoded as
// they arrive, while the server still sends the rest.
asio::awaitable<SeasonRanking> read_and_rank(std::optional<std::int16_t> id, pg::Pool db) {
  pg::PooledConnection conn;
  std::int16_t season = 0;
  if (id) {
    auto lent = co_await orm::acquire(db);
    if (!lent) co_return failed(abort_request(query_failed, lent.error()));
    conn = std::move(*lent);
    season = *id;
  } else {
    auto newest = orm::find<seasons::Entity>();
    newest.order_by(seasons::Column::id, orm::Order::desc).limit(1);
    auto lent = co_await orm::acquire_with(db, pg::Priority::reader, newest);
    if (!lent) co_return failed(abort_request(query_failed, lent.error()));
    const auto& found = std::get<0>(lent->second);
    if (!found) co_return failed(abort_request(query_failed, found.error()));
    if (found->empty()) co_return SeasonRanking{{}, true, {}, nullptr};
    conn = std::move(lent->first);
    season = found->front().id;
  }
  namespace events = entity::events;
  namespace laps = entity::laps;
  auto season_events =
      orm::find<events::Entity>().columns({events::Column::id}).filter(orm::eq(events::Column::season_id, season));
  api::laps::LapTimeReader rows;
  const std::function<void(const pg::Result&)> add = [&rows](const pg::Result& row) { rows.add(row); };
  auto read = co_await orm::read_rows(
      *conn, orm::find<laps::Entity>().filter(orm::in(laps::Column::event_id, season_events)).statement(), add);
  conn.release();
  if (!read) co_return failed(abort_request(query_failed, read.error()));
  co_return ranking_of(rows);
}

// A season's laps run to hundreds of thousands of rows, whose decoding takes many
// milliseconds, and reads of several counts of the intake's turns may be under way at once:
// the read runs on the side thread (AppState::side_executor), so that the event loops go on
// serving their sockets (laps among them) meanwhile, and resumes on the answer's thread.
asio::awaitable<SeasonRanking> read_ranking(std::optional<std::int16_t> id, pg::Pool db, asio::any_io_executor side) {
  if (!side) co_return co_await read_and_rank(id, std::move(db));
  co_return co_await asio::co_spawn(side, read_and_rank(id, std::move(db)), asio::use_awaitable);
}

}  // namespace

std::string to_json(const std::vector<DriverSeasonStanding>& rows) {
  std::string out;
  std::size_t size = 2;
  for (const DriverSeasonStanding& r : rows) size += 64 + 21 * r.races.size();
  out.reserve(size);
  json::writer w(out);
  json::write(w, rows);
  return out;
}

std::vector<DriverSeasonStanding> ranked_standings(const std::vector<api::laps::LapTime>& laps) {
  // Per event (ascending id), the tally of each driver.
  std::map<std::int64_t, shared_types::EventTally> events;
  {
    auto current = events.end();
    for (const api::laps::LapTime& lap : laps) {
      if (current == events.end() || current->first != lap.event) current = events.try_emplace(lap.event).first;
      current->second.add(lap.driver, lap.time);
    }
  }
  // Per driver: the sum of his event points and the events he drove in.
  std::map<std::int16_t, DriverSeasonStanding> drivers;
  for (auto& [event, tally] : events) {
    for (const shared_types::EventPoints& p : shared_types::place_drivers(tally.take())) {
      DriverSeasonStanding& d = drivers[p.driver];
      d.driver = p.driver;
      d.points += p.points;
      d.races.push_back(event);
    }
  }
  std::vector<DriverSeasonStanding> ranked;
  ranked.reserve(drivers.size());
  for (auto& [id, d] : drivers) ranked.push_back(std::move(d));
  // The map gave ascending ids, so a stable sort leaves equal points in id order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const DriverSeasonStanding& a, const DriverSeasonStanding& b) { return a.points > b.points; });
  for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i].rank = static_cast<std::int64_t>(i) + 1;
  return ranked;
}

std::vector<DriverSeasonStanding> listed_standings(const std::vector<DriverSeasonStanding>& ranked,
                                                   const std::vector<std::int16_t>& listed) {
  if (listed.empty()) return ranked;

  std::vector<std::int16_t> wanted = listed;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<DriverSeasonStanding> rows;
  std::vector<std::int16_t> ranked_ids;
  for (const DriverSeasonStanding& d : ranked) {
    ranked_ids.push_back(d.driver);
    if (std::binary_search(wanted.begin(), wanted.end(), d.driver)) rows.push_back(d);
  }
  std::sort(ranked_ids.begin(), ranked_ids.end());
  std::int64_t next_rank = static_cast<std::int64_t>(ranked.size()) + 1;
  for (std::int16_t id : wanted)
    if (!std::binary_search(ranked_ids.begin(), ranked_ids.end(), id))
      rows.push_back(DriverSeasonStanding{id, next_rank++, 0, {}});
  return rows;
}

std::vector<DriverSeasonStanding> season_standings(const std::vector<api::laps::LapTime>& laps,
                                                   const std::vector<std::int16_t>& listed) {
  return listed_standings(ranked_standings(laps), listed);
}

asio::awaitable<http::Outcome> get_season(AppState state, http::Context& ctx) {
  auto q = http::query::read(season_query, ctx.query());
  if (!q) co_return std::move(q.error());
  auto select = orm::find<seasons::Entity>();
  if (q->id)
    select.filter(orm::eq(seasons::Column::id, *q->id));
  else
    select.order_by(seasons::Column::id, orm::Order::desc);
  select.limit(1);
  co_return read::row_or_null_answer<seasons::Model>(co_await orm::read(state.db, select.statement()));
}

asio::awaitable<http::Outcome> get_standings(AppState state, http::Context& ctx) {
  auto q = http::query::read_form(season_standing_query, ctx.query());
  if (!q) co_return std::move(q.error());
  auto read = [id = q->id, db = state.db, side = state.side_executor] { return read_ranking(id, db, side); };
  std::shared_ptr<const SeasonRanking> ranking =
      co_await read::read_since_intake(state.shared_reads->season_ranking, *state.intake_lock, q->id, read);
  if (ranking->failed) co_return *ranking->failed;
  if (ranking->no_season) co_return http::json("[]");
  if (q->driver.empty()) co_return http::bytes(ranking->ranked_json, "application/json");
  co_return http::json(to_json(listed_standings(ranking->ranked, q->driver)));
}

}  // namespace api::season
