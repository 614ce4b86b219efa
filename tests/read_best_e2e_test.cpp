// The best lists (/api/v2/track_best, /api/v2/event_best, /api/v2/driver_best) through the
// real server and curl, against the seeded database of read_e2e.hpp: the fastest per sector,
// their counts and query rejections.

#include "read_e2e.hpp"

#include <string>

namespace {

using namespace read_e2e;

// Gives expected track_best row i, from 0 to 4, without a range check. Rows 0 to 3 are sectors 0
// to 3 of track 1, and row 4 is the one row of track 2. They repeat by hand the values of
// track_best_rows in read_e2e.hpp, so a change to either needs the same change in the other.
std::string tb(int i) {
  // The bodies are compared as plain text, so the order of the members and the lack of spaces
  // count as much as the values.
  static const char* rows[] = {R"({"track":1,"sector":0,"event":1700000000000,"lap":1,"driver":4,"time":90})",
                               R"({"track":1,"sector":1,"event":1700000000000,"lap":2,"driver":4,"time":30})",
                               R"({"track":1,"sector":2,"event":1700000100000,"lap":1,"driver":5,"time":20})",
                               R"({"track":1,"sector":3,"event":1700000000000,"lap":1,"driver":3,"time":33})",
                               R"({"track":2,"sector":0,"event":1700000200000,"lap":1,"driver":10,"time":70})"};
  return rows[i];
}
// Gives expected event_best row i, from 0 to 3: sectors 0 to 3 of E1, the one event for which
// seed_sql inserts such rows.
std::string eb(int i) {
  static const char* rows[] = {R"({"event":1700000000000,"sector":0,"lap":1,"driver":4,"time":90})",
                               R"({"event":1700000000000,"sector":1,"lap":2,"driver":4,"time":30})",
                               R"({"event":1700000000000,"sector":2,"lap":1,"driver":3,"time":31})",
                               R"({"event":1700000000000,"sector":3,"lap":1,"driver":3,"time":33})"};
  return rows[i];
}
// driver_best: (track, sector, driver, event, lap, time)
std::string db(int i) {
  // The rows stand in (track, sector, driver, event) order, so rising indexes give the order
  // expected when no count is sent. Row 2 belongs to driver 5: its 80 beats driver 4's 85 and 90
  // in the same sector, so an answer that ignored the driver would differ.
  static const char* rows[] = {R"({"track":1,"sector":0,"driver":4,"event":1700000000000,"lap":1,"time":90})",
                               R"({"track":1,"sector":0,"driver":4,"event":1800000000000,"lap":1,"time":85})",
                               R"({"track":1,"sector":0,"driver":5,"event":1700000000000,"lap":1,"time":80})",
                               R"({"track":1,"sector":1,"driver":4,"event":1700000000000,"lap":2,"time":30})",
                               R"({"track":2,"sector":0,"driver":4,"event":1700000200000,"lap":1,"time":99})",
                               R"({"track":2,"sector":1,"driver":4,"event":1700000200000,"lap":2,"time":25})"};
  return rows[i];
}

// A count makes driver_best group by sector with rising times. For count=2, sector 0 has 85, 90
// and 99 and keeps 85 and 90, rows 1 and 0; sector 1 has 25 and 30, rows 5 and 3. A count of -1
// sets no limit but still regroups, so 99, row 4, follows 90.
TEST_F(ReadApi, BestLists) {
  const std::string e1 = E(E1), e3 = E(E3);
  // The seed has one track_best row per track and sector, so count=1 expects the same rows as no
  // count. 40000 is a valid number but lies above 32767, the largest signed 16-bit value. E2 and
  // driver 6 exist without best rows, and expect an empty list rather than an error.
  check({
      // The active track is the newest event's track, 1.
      ok("/api/v2/track_best", array({tb(0), tb(1), tb(2), tb(3)})),
      ok("/api/v2/track_best?track=2", array({tb(4)})),
      ok("/api/v2/track_best?track=3", "[]"),
      ok("/api/v2/track_best?count=1", array({tb(0), tb(1), tb(2), tb(3)})),
      ok("/api/v2/track_best?count=0", "[]"),
      ok("/api/v2/track_best?count=-1&driver=5&page=1", array({tb(0), tb(1), tb(2), tb(3)})),
      rejected("/api/v2/track_best?count=", "count: cannot parse integer from empty string"),
      rejected("/api/v2/track_best?count=abc", "count: invalid digit found in string"),
      rejected("/api/v2/track_best?count=40000", "count: number too large to fit in target type"),
      rejected("/api/v2/track_best?track=", "track: cannot parse integer from empty string"),
      rejected("/api/v2/track_best?count=1&count=2", "duplicate field `count`"),

      ok("/api/v2/event_best?event=" + e1, array({eb(0), eb(1), eb(2), eb(3)})),
      ok("/api/v2/event_best?event=" + e1 + "&count=1", array({eb(0), eb(1), eb(2), eb(3)})),
      ok("/api/v2/event_best?event=" + e1 + "&count=0", "[]"),
      ok("/api/v2/event_best?event=" + E(E2), "[]"),
      rejected("/api/v2/event_best", "missing field `event`"),
      rejected("/api/v2/event_best?count=1", "missing field `event`"),

      ok("/api/v2/driver_best?driver=4", array({db(0), db(1), db(3), db(4), db(5)})),
      // One group per sector over all tracks and events, fastest first.
      ok("/api/v2/driver_best?driver=4&count=1", array({db(1), db(5)})),
      ok("/api/v2/driver_best?driver=4&count=2", array({db(1), db(0), db(5), db(3)})),
      ok("/api/v2/driver_best?driver=4&count=-1", array({db(1), db(0), db(4), db(5), db(3)})),
      ok("/api/v2/driver_best?driver=4&count=0", "[]"),
      ok("/api/v2/driver_best?driver=4&track=1", array({db(0), db(1), db(3)})),
      ok("/api/v2/driver_best?event=" + e1 + "&track=1&driver=4", array({db(0), db(3)})),
      ok("/api/v2/driver_best?driver=4&event=" + e3, array({db(4), db(5)})),
      ok("/api/v2/driver_best?driver=6", "[]"),
      rejected("/api/v2/driver_best", "missing field `driver`"),
      rejected("/api/v2/driver_best?track=1&event=1", "missing field `driver`"),
      rejected("/api/v2/driver_best?driver=4&event=", "event: cannot parse integer from empty string"),
  });
}

}  // namespace
