// One lap (/api/v2/lap) and the laps page (/api/v2/laps) through the real server and curl,
// against the seeded database of read_e2e.hpp: filters, paging edges and query rejections.

#include "read_e2e.hpp"

#include <optional>
#include <string>

namespace {

using namespace read_e2e;

// A single lap needs all three keys: with none given the rejection names event, then driver, then
// lap as each earlier one is supplied. Key order is free and an unknown key such as track is
// ignored. A well-formed key that matches no lap, even lap=-1, answers null rather than a
// rejection.
TEST_F(ReadApi, Laps) {
  // Text forms for building the targets; the expected rows take the numeric constants themselves.
  const std::string e1 = E(E1), e2 = E(E2), e6 = E(E6);
  // Pages count from zero, so page 2 at limit 100 starts at row 200. The last page is (matches -
  // 1) / limit after the limit is clamped to 1..1000: event E6 has 1250 laps, giving 1249 for
  // limit=0 and 1 for limit=5000. A page past the end is empty but still reports the last page,
  // while a filter without matches reports none.
  check({
      ok("/api/v2/lap?event=" + e1 + "&driver=4&lap=2", lap_json(E1, 4, 2)),
      ok("/api/v2/lap?lap=1&driver=5&event=" + e1 + "&track=9", lap_json(E1, 5, 1)),
      ok("/api/v2/lap?event=" + e1 + "&driver=4&lap=9", "null"),
      ok("/api/v2/lap?event=" + e1 + "&driver=4&lap=-1", "null"),
      rejected("/api/v2/lap", "missing field `event`"),
      rejected("/api/v2/lap?event=" + e1, "missing field `driver`"),
      rejected("/api/v2/lap?event=" + e1 + "&driver=4", "missing field `lap`"),
      rejected("/api/v2/lap?event=" + e1 + "&driver=4&lap=40000", "lap: number too large to fit in target type"),
      rejected("/api/v2/lap?event=x&driver=4&lap=1", "event: invalid digit found in string"),
      rejected("/api/v2/lap?event=1&driver=4&lap=1&lap=2", "duplicate field `lap`"),

      ok("/api/v2/laps", page(lap_rows({}, {}, 0, 100), "0", "100", "13")),
      ok("/api/v2/laps?page=13", page(lap_rows({}, {}, 1300, 100), "13", "100", "13")),
      ok("/api/v2/laps?event=" + e6 + "&driver=5&limit=100", page(lap_rows(E6, 5, 0, 100), "0", "100", "2")),
      ok("/api/v2/laps?event=" + e6 + "&driver=5&limit=100&page=2", page(lap_rows(E6, 5, 200, 100), "2", "100", "2")),
      ok("/api/v2/laps?event=" + e6 + "&driver=5&limit=100&page=3", page({}, "3", "100", "2")),
      ok("/api/v2/laps?event=" + e6 + "&limit=5000", page(lap_rows(E6, {}, 0, 1000), "0", "1000", "1")),
      ok("/api/v2/laps?event=" + e6 + "&limit=0&page=1249", page(lap_rows(E6, {}, 1249, 1), "1249", "1", "1249")),
      ok("/api/v2/laps?driver=4", page(lap_rows({}, 4, 0, 100), "0", "100", "0")),
      ok("/api/v2/laps?driver=4&track=2", page(lap_rows({}, 4, 0, 100), "0", "100", "0")),
      ok("/api/v2/laps?event=" + e2 + "&driver=3", page({lap_json(E2, 3, 1), lap_json(E2, 3, 2)}, "0", "100", "0")),
      ok("/api/v2/laps?event=1", page({}, "0", "100", std::nullopt)),
      ok("/api/v2/laps?page=18446744073709551615", page({}, "18446744073709551615", "100", "13")),
      rejected("/api/v2/laps?event=1&event=2", "duplicate field `event`"),
      rejected("/api/v2/laps?driver=x", "driver: invalid digit found in string"),
      rejected("/api/v2/laps?event=9223372036854775808", "event: number too large to fit in target type"),
      rejected("/api/v2/laps?limit=-5", "invalid digit found in string"),
  });
}

}  // namespace
