#include "api/season/season.hpp"

#include "api/read/rows.hpp"
#include "api/read/since_intake.hpp"
#include "api/season/ranking_read.hpp"
#include "api/reads_under_way.hpp"
#include "shared_types/points.hpp"

#include <quorvel_db/entity/events.hpp>
#include <quorvel_db/entity/laps.hpp>
#include <quorvel_db/entity/seasons.hpp>
#include <http/response.hpp>
#include <json/codec.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <utility>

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
SeasonRanking ranking_of(read::LapTimeReader& rows) {
  auto times = rows.take();
  if (!times) return failed(abort_request(query_failed, times.error()));
  SeasonRanking ranking{{}, false, ranked_standings(*times), nullptr};
  ranking.ranked_json = std::make_shared<const std::string>(to_json(ranking.ranked));
  return ranking;
}

// A connection with the season to read: the one given, or the newest, read with the
// connection's check. Empty when there is no season; the outcome when the read failed.
struct SeasonConnection {
  pg::PooledConnection conn;
  std::int16_t season = 0;
  std::optional<SeasonRanking> ended;
};

asio::awaitable<SeasonConnection> lend_for_season(std::optional<std::int16_t> id, const pg::Pool& db) {
  SeasonConnection out;
  if (id) {
    auto lent = co_await orm::acquire(db);
    if (!lent)
      out.ended = failed(abort_request(query_failed, lent.error()));
    else
      out = {std::move(*lent), *id, std::nullopt};
    co_return out;
  }
  auto newest = orm::find<seasons::Entity>();
  newest.order_by(seasons::Column::id, orm::Order::desc).limit(1);
  auto lent = co_await orm::acquire_with(db, pg::Priority::reader, newest);
  if (!lent) {
    out.ended = failed(abort_request(query_failed, lent.error()));
  } else if (const auto& found = std::get<0>(lent->second); !found) {
    out.ended = failed(abort_request(query_failed, found.error()));
  } else if (found->empty()) {
    out.ended = SeasonRanking{{}, true, {}, nullptr};
  } else {
    out = {std::move(lent->first), found->front().id, std::nullopt};
  }
  co_return out;
}

orm::Statement season_laps(std::int16_t season) {
  namespace events = entity::events;
  namespace laps = entity::laps;
  auto season_events =
      orm::find<events::Entity>().columns({events::Column::id}).filter(orm::eq(events::Column::season_id, season));
  return orm::find<laps::Entity>().filter(orm::in(laps::Column::event_id, season_events)).statement();
}

// Beyond this many rows a season's laps are ranked (and decoded, when whole) on the pool of
// threads for long decodes (AppState::cpu_pool), so that the thread they were read on goes on
// with its other work meanwhile.
constexpr std::size_t rows_ranked_off_the_loop = 2000;

// `rank()`, on the pool when `rows` is beyond rows_ranked_off_the_loop; resumes on this thread.
template <class Rank>
asio::awaitable<SeasonRanking> rank_rows(std::size_t rows, const std::shared_ptr<asio::thread_pool>& cpu, Rank rank) {
  if (rows <= rows_ranked_off_the_loop) co_return rank();
  co_return co_await asio::co_spawn(
      *cpu, [&]() -> asio::awaitable<SeasonRanking> { co_return rank(); }, asio::use_awaitable);
}

// The season's laps as one statement sees them, decoded as they arrive, while the server
// still sends the rest: the quickest read, for the side thread (single-row mode costs more
// CPU per row than one whole result). `rows_in` is called once they are all in.
asio::awaitable<SeasonRanking> stream_and_rank(std::optional<std::int16_t> id, pg::Pool db,
                                               std::shared_ptr<asio::thread_pool> cpu, read::Answered rows_in) {
  SeasonConnection lent = co_await lend_for_season(id, db);
  if (lent.ended) co_return std::move(*lent.ended);
  read::LapTimeReader rows;
  const std::function<void(const pg::Result&)> add = [&rows](const pg::Result& row) { rows.add(row); };
  auto read = co_await orm::read_rows(*lent.conn, season_laps(lent.season), add);
  lent.conn.release();
  if (!read) co_return failed(abort_request(query_failed, read.error()));
  rows_in();
  auto rank = [&rows] { return ranking_of(rows); };
  co_return co_await rank_rows(rows.size(), cpu, rank);
}

// The season's laps as one statement sees them, in one result, on this thread; `answered` is
// called once it is in.
asio::awaitable<SeasonRanking> read_then_rank(std::optional<std::int16_t> id, pg::Pool db,
                                              std::shared_ptr<asio::thread_pool> cpu, read::Answered answered) {
  SeasonConnection lent = co_await lend_for_season(id, db);
  if (lent.ended) co_return std::move(*lent.ended);
  auto rows = co_await orm::read(*lent.conn, season_laps(lent.season));
  lent.conn.release();
  if (!rows) co_return failed(abort_request(query_failed, rows.error()));
  answered();
  auto rank = [&rows] {
    read::LapTimeReader times;
    times.add(*rows);
    return ranking_of(times);
  };
  co_return co_await rank_rows(static_cast<std::size_t>(rows->rows()), cpu, rank);
}

// A season's laps run to hundreds of thousands of rows, and reads of several counts of the
// intake's turns may be under way at once. One at a time is read on the side thread
// (AppState::side_executor), decoded as it arrives; the others, should the side thread be
// taken, on the answer's thread, decoded and ranked once whole (there, single-row mode's cost
// per row would keep the event loops from their sockets). The side thread is free for the
// next read once the rows of this one are in. Resumes on the answer's thread.
asio::awaitable<SeasonRanking> read_ranking(std::optional<std::int16_t> id, pg::Pool db,
                                            std::shared_ptr<asio::thread_pool> cpu, asio::any_io_executor side,
                                            std::shared_ptr<ReadsUnderWay> reads, read::Answered answered) {
  if (!side || reads->season_on_side.exchange(true))
    co_return co_await read_then_rank(id, std::move(db), std::move(cpu), std::move(answered));
  struct Free {
    std::atomic<bool>& taken;
    bool freed = false;
    void operator()() {
      if (!std::exchange(freed, true)) taken = false;
    }
    ~Free() { (*this)(); }
  } free_side{reads->season_on_side};
  const read::Answered rows_in = [&free_side, &answered] {
    free_side();
    answered();
  };
  co_return co_await asio::co_spawn(side, stream_and_rank(id, std::move(db), std::move(cpu), rows_in),
                                    asio::use_awaitable);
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

std::vector<DriverSeasonStanding> ranked_standings(const std::vector<read::LapTime>& laps) {
  // Per event (ascending id), the tally of each driver.
  std::map<std::int64_t, shared_types::EventTally> events;
  {
    auto current = events.end();
    for (const read::LapTime& lap : laps) {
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

std::vector<DriverSeasonStanding> season_standings(const std::vector<read::LapTime>& laps,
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
  auto read = [id = q->id, db = state.db, cpu = state.cpu_pool, side = state.side_executor,
               reads = state.reads_under_way](const read::Answered& answered) {
    return read_ranking(id, db, cpu, side, reads, answered);
  };
  std::shared_ptr<const SeasonRanking> ranking =
      co_await read::read_since_intake(state.reads_under_way->season_ranking, *state.intake_lock, q->id, read);
  if (ranking->failed) co_return *ranking->failed;
  if (ranking->no_season) co_return http::json("[]");
  if (q->driver.empty()) co_return http::bytes(ranking->ranked_json, "application/json");
  co_return http::json(to_json(listed_standings(ranking->ranked, q->driver)));
}

}  // namespace api::season
