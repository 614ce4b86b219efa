// The event list (/api/v2/events) and one event with its standings (/api/v3/event) through
// the real server and curl, against the seeded database of read_e2e.hpp: filters, paging
// edges, query rejections and the points of each place.

#include "read_e2e.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace read_e2e;

std::vector<std::string> event_rows(std::initializer_list<std::int64_t> ids) {
  std::vector<std::string> out;
  for (auto id : ids) out.push_back(event(id).json());
  return out;
}

TEST_F(ReadApi, EventList) {
  check({
      ok("/api/v2/events", page(event_rows({E5, E6, E3, E2, E1, E4, E0}), "0", "100", "0")),
      ok("/api/v2/events?limit=3", page(event_rows({E5, E6, E3}), "0", "3", "2")),
      ok("/api/v2/events?limit=3&page=2", page(event_rows({E0}), "2", "3", "2")),
      ok("/api/v2/events?limit=3&page=3", page({}, "3", "3", "2")),
      ok("/api/v2/events?limit=0", page(event_rows({E5}), "0", "1", "6")),
      ok("/api/v2/events?limit=0&page=6", page(event_rows({E0}), "6", "1", "6")),
      ok("/api/v2/events?limit=5000", page(event_rows({E5, E6, E3, E2, E1, E4, E0}), "0", "1000", "0")),
      ok("/api/v2/events?limit=003&page=%2B1", page(event_rows({E2, E1, E4}), "1", "3", "2")),
      ok("/api/v2/events?season=5", page(event_rows({E3, E2, E1}), "0", "100", "0")),
      ok("/api/v2/events?season=%2B5&foo=bar&last=9", page(event_rows({E3, E2, E1}), "0", "100", "0")),
      // driver_ids holding the driver; NULL and empty arrays never match.
      ok("/api/v2/events?driver=3", page(event_rows({E3, E2, E1}), "0", "100", "0")),
      ok("/api/v2/events?driver=4", page(event_rows({E5, E3, E1}), "0", "100", "0")),
      ok("/api/v2/events?driver=99", page(event_rows({E5}), "0", "100", "0")),
      ok("/api/v2/events?track=2", page(event_rows({E6, E3, E0}), "0", "100", "0")),
      ok("/api/v2/events?season=5&track=2&driver=3", page(event_rows({E3}), "0", "100", "0")),
      ok("/api/v2/events?season=5&track=1&driver=9", page(event_rows({E2}), "0", "100", "0")),
      // Nothing matches: no page, so no last page either.
      ok("/api/v2/events?season=-1", page({}, "0", "100", std::nullopt)),
      ok("/api/v2/events?track=3&page=4&limit=0", page({}, "4", "1", std::nullopt)),
      // An offset beyond the database's signed range is not sent: an empty page.
      ok("/api/v2/events?page=18446744073709551615&limit=1", page({}, "18446744073709551615", "1", "6")),
      ok("/api/v2/events?page=9223372036854775808&limit=1", page({}, "9223372036854775808", "1", "6")),
      ok("/api/v2/events?page=9223372036854775807&limit=1", page({}, "9223372036854775807", "1", "6")),
      ok("/api/v2/events?page=9223372036854775&limit=1000", page({}, "9223372036854775", "1000", "0")),
      rejected("/api/v2/events?season=abc", "season: invalid digit found in string"),
      rejected("/api/v2/events?season=", "season: cannot parse integer from empty string"),
      rejected("/api/v2/events?season=+5", "season: invalid digit found in string"),
      rejected("/api/v2/events?driver=40000", "driver: number too large to fit in target type"),
      rejected("/api/v2/events?track=-40000", "track: number too small to fit in target type"),
      rejected("/api/v2/events?season=1&season=2", "duplicate field `season`"),
      rejected("/api/v2/events?page=-1", "invalid digit found in string"),
      rejected("/api/v2/events?page=", "cannot parse integer from empty string"),
      rejected("/api/v2/events?limit=18446744073709551616", "number too large to fit in target type"),
      rejected("/api/v2/events?last=x", "invalid digit found in string"),
      rejected("/api/v2/events?limit=1&limit=2", "duplicate field `limit`"),
      // Own keys are reported before paging keys, whatever their order.
      rejected("/api/v2/events?page=x&season=y", "season: invalid digit found in string"),
  });
}

TEST_F(ReadApi, SingleEventStandings) {
  auto ext = [](std::int64_t id, const std::string& standings) {
    return "{" + event(id).members() + ",\"standings\":" + standings + "}";
  };
  check({
      // Driver 4 is faster than driver 3 over the same three laps: he wins.
      ok("/api/v3/event?id=" + E(E1), ext(E1, "[[4,25],[3,18],[5,15]]")),
      // Drivers 3 and 5 are equal in laps and time: the lower id places first; driver 8 is
      // listed without a lap.
      ok("/api/v3/event?id=" + E(E2), ext(E2, "[[3,25],[5,18],[9,15],[8,0]]")),
      // Places 7 and 8 score nothing; equal points keep the order of driver_ids.
      ok("/api/v3/event?id=" + E(E3), ext(E3, "[[10,25],[11,18],[12,15],[13,12],[9,10],[5,8],[3,0],[4,0]]")),
      ok("/api/v3/event?id=" + E(E5), ext(E5, "[[4,25],[4,25],[99,0]]")),
      ok("/api/v3/event?id=" + E(E6), ext(E6, "[[11,25],[5,18]]")),
      ok("/api/v3/event?id=" + E(E0), ext(E0, "[]")),
      ok("/api/v3/event?id=" + E(E4) + "&page=3", ext(E4, "[]")),
      ok("/api/v3/event?id=1", "null"),
      rejected("/api/v3/event", "missing field `id`"),
      rejected("/api/v3/event?id=1&id=2", "duplicate field `id`"),
      rejected("/api/v3/event?id=x", "id: invalid digit found in string"),
  });
}

}  // namespace
