// The drivers (/api/v2/drivers, /api/v2/driver/by-id/{driver}, /api/v2/driver/by-name/{driver})
// through the real server and curl, against the seeded database of read_e2e.hpp: by id and by
// exact name, names not found or shared, paths that do not parse.

#include "read_e2e.hpp"

#include <string>
#include <vector>

namespace {

using namespace read_e2e;

TEST_F(ReadApi, Drivers) {
  std::vector<std::string> all;
  for (const Driver& d : drivers) all.push_back(d.json());
  const std::string bad_id = "Invalid URL: ";
  check({
      ok("/api/v2/drivers", array(all)),
      ok("/api/v2/drivers?page=2", array(all)),
      ok("/api/v2/driver/by-id/3", driver(3).json()),
      ok("/api/v2/driver/by-id/+9", driver(9).json()),
      {"/api/v2/driver/by-id/0", 404, no_type, "Not Found"},
      {"/api/v2/driver/by-id/-1", 404, no_type, "Not Found"},
      ok("/api/v2/driver/by-name/Anna%20Berg", driver(3).json()),
      ok("/api/v2/driver/by-name/Bob+Plus", driver(4).json()),
      ok("/api/v2/driver/by-name/Bob%2BPlus", driver(4).json()),
      ok("/api/v2/driver/by-name/%C3%9Cnal", driver(8).json()),
      ok("/api/v2/driver/by-name/Eve?x=1", driver(9).json()),
      {"/api/v2/driver/by-name/anna%20berg", 404, no_type, "Not Found"},
      {"/api/v2/driver/by-name/Anna%20Berg%20", 404, no_type, "Not Found"},
      {"/api/v2/driver/by-name/Bob%20Plus", 404, no_type, "Not Found"},
      {"/api/v2/driver/by-name/Dup", 400, no_type, "More than one driver with given name exists"},
      // Both drivers of the shared name stay reachable by id.
      ok("/api/v2/driver/by-id/6", driver(6).json()),
      ok("/api/v2/driver/by-id/7", driver(7).json()),
  });
  for (const std::string target : {"/api/v2/driver/by-id/40000", "/api/v2/driver/by-id/abc", "/api/v2/driver/by-id/1.5",
                                   "/api/v2/driver/by-name/%FF"}) {
    SCOPED_TRACE(target);
    const HttpAnswer a = http_request(target);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body.rfind(bad_id, 0), 0u) << a.body;
  }
}

}  // namespace
