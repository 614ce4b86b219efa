// The tracks (/api/v2/track, /api/v2/tracks) with their events and seasons through the real
// server and curl, against the seeded database of read_e2e.hpp.

#include "read_e2e.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace read_e2e;

// Events and seasons come ahead of the track's own members, and the outer braces are added here
// because `members()` is joined in as bare members.
std::string track_json(const Track& t, const std::vector<std::int64_t>& ev, const std::vector<std::int16_t>& seasons) {
  return "{\"events\":" + list(ev) + ",\"seasons\":" + list(seasons) + "," + t.members() + "}";
}

TEST_F(ReadApi, Tracks) {
  const std::string t1 = track_json(tracks[0], {E5, E2, E1, E4}, {2, 5});
  const std::string t2 = track_json(tracks[1], {E6, E3, E0}, {1, 5});
  // A track without events or seasons is still listed and found by id, unlike the unknown id 9,
  // which gets a 404.
  const std::string t3 = track_json(tracks[2], {}, {});
  // The list expects track 3 first and ignores `track=1`, just as the single track ignores
  // `page=2`; a missing, empty, non-numeric or repeated `track` is rejected.
  check({
      ok("/api/v2/tracks", array({t3, t2, t1})),
      ok("/api/v2/tracks?track=1", array({t3, t2, t1})),
      ok("/api/v2/track?track=1", t1),
      ok("/api/v2/track?track=2&page=2", t2),
      ok("/api/v2/track?track=3", t3),
      {"/api/v2/track?track=9", 404, no_type, "Not Found"},
      rejected("/api/v2/track", "missing field `track`"),
      rejected("/api/v2/track?track=", "track: cannot parse integer from empty string"),
      rejected("/api/v2/track?track=x", "track: invalid digit found in string"),
      rejected("/api/v2/track?track=1&track=1", "duplicate field `track`"),
  });
}

}  // namespace
