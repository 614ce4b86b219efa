// Decoding 100 000 laps rows through the entity layer (orm::from_query_results) against a
// hand-written libpq loop over the very same result, in the same run, on a throwaway
// cluster. Both build a std::vector<laps::Model>; the ratio is hand-written time over
// entity-layer time (1.0 = as fast as the hand-written loop).

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <orm/orm.hpp>
#include <testsupport/pg_cluster.hpp>

#include "blocking_libpq.hpp"
#include "quorvel_db/entity/laps.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel_db::entity::laps::Model;

constexpr int row_count = 100000;
constexpr int rounds = 30;

[[noreturn]] void fail(const char* what, PGconn* c) {
  std::fprintf(stderr, "%s: %s\n", what, PQerrorMessage(c));
  std::exit(1);
}

template <class T>
bool parse_int(const char* p, const char* end, T& out) {
  auto [ptr, ec] = std::from_chars(p, end, out);
  return ec == std::errc() && ptr == end;
}

// What one would write by hand for this table: column numbers looked up once, each value
// parsed in place, arrays split on commas. `field(row, column)` gives a value's text.
template <class Field>
std::vector<Model> hand_written(const PGresult* res, Field field) {
  const int c_event = PQfnumber(res, "event_id"), c_lap = PQfnumber(res, "lap"), c_driver = PQfnumber(res, "driver_id"),
            c_sectors = PQfnumber(res, "sector_times"), c_total = PQfnumber(res, "total_time");
  const int n = PQntuples(res);
  std::vector<Model> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int r = 0; r < n; ++r) {
    Model m;
    auto number = [&](int c, auto& target) {
      const std::string_view v = field(r, c);
      if (!parse_int(v.data(), v.data() + v.size(), target)) std::exit(1);
    };
    number(c_event, m.event_id);
    number(c_lap, m.lap);
    number(c_driver, m.driver_id);
    number(c_total, m.total_time);
    std::string_view a = field(r, c_sectors);
    a = a.substr(1, a.size() - 2);  // "{1,2,3}"
    const char* p = a.data();
    const char* end = p + a.size();
    m.sector_times.reserve(static_cast<std::size_t>(std::count(p, end, ',')) + 1);
    while (p < end) {
      std::int32_t v = 0;
      auto [next, ec] = std::from_chars(p, end, v);
      if (ec != std::errc()) std::exit(1);
      m.sector_times.push_back(v);
      p = next + 1;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The libpq calls themselves.
auto libpq_field(const PGresult* res) {
  return [res](int r, int c) -> std::string_view {
    if (PQgetisnull(res, r, c)) std::exit(1);
    return {PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))};
  };
}

// The same values through the client's accessor, which the entity layer uses: it shows
// how much of the gap is the accessor's call per value.
auto client_field(const pg::Result& res) {
  return [&res](int r, int c) -> std::string_view {
    auto v = res.raw(r, c);
    if (!v) std::exit(1);
    return *v;
  };
}

template <class F>
double seconds(F f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  auto& cluster = testsupport::PgCluster::instance();
  const std::string db = cluster.create_database();
  cluster.run(db,
              "CREATE TABLE laps (event_id bigint NOT NULL, lap smallint NOT NULL, driver_id smallint NOT NULL,"
              " sector_times integer[] NOT NULL, total_time integer NOT NULL, PRIMARY KEY (event_id, lap, driver_id));"
              "INSERT INTO laps SELECT 1767225600000 + i / 400, (i % 400)::smallint, (i % 12)::smallint,"
              " ARRAY[3000 + i % 997, 4100 + i % 1009, 2900 + i % 1013], 10000 + i % 3019"
              " FROM generate_series(0, " +
                  std::to_string(row_count - 1) + ") AS i");

  PGconn* conn = bench::connect_blocking(cluster.params(db));
  PGresult* raw = PQexec(conn, "SELECT event_id, lap, driver_id, sector_times, total_time FROM laps");
  if (PQresultStatus(raw) != PGRES_TUPLES_OK) fail("select", conn);
  const pg::Result result(raw);  // owns the PGresult; the hand-written loop reads it too

  // Both sides must agree before they are timed.
  const auto by_hand = hand_written(raw, libpq_field(raw));
  auto by_entity = orm::from_query_results<Model>(result);
  if (!by_entity || *by_entity != by_hand || by_hand.size() != static_cast<std::size_t>(row_count)) {
    std::fprintf(stderr, "the two decoders disagree\n");
    return 1;
  }

  // Rounds alternate, so that a busy machine slows all alike; the best round of each counts.
  std::size_t sink = 0;
  double hand = 1e9, via_client = 1e9, entity = 1e9;
  for (int i = 0; i < rounds; ++i) {
    hand = std::min(hand, seconds([&] { sink += hand_written(raw, libpq_field(raw)).size(); }));
    via_client = std::min(via_client, seconds([&] { sink += hand_written(raw, client_field(result)).size(); }));
    entity = std::min(entity, seconds([&] { sink += orm::from_query_results<Model>(result)->size(); }));
  }
  PQfinish(conn);

  std::printf("decode %d laps rows (best of %d, sink %zu)\n", row_count, rounds, sink);
  std::printf("  entity layer                   %8.2f ms  %6.2f M rows/s\n", entity * 1e3, row_count / entity / 1e6);
  std::printf("  hand-written libpq loop        %8.2f ms  %6.2f M rows/s\n", hand * 1e3, row_count / hand / 1e6);
  std::printf("  hand-written, pg::Result::raw  %8.2f ms  %6.2f M rows/s\n", via_client * 1e3,
              row_count / via_client / 1e6);
  std::printf("  ratio (libpq loop / entity) %.3f  (goal >= 0.9); against the raw() loop %.3f\n", hand / entity,
              via_client / entity);
  return 0;
}
