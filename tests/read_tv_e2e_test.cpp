// The TV data set (/api/v2/tv_data) through the real server and curl: the live state loaded
// from the seeded database of read_e2e.hpp; answers sharing a read of the active track, and
// its failure; and a fresh installation whose data set follows the intake.

#include "read_e2e.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace read_e2e;

TEST_F(ReadApi, TvDataOfTheLoadedLiveState) {
  const std::string body =
      "{\"track\":" + tracks[0].json() + ",\"drivers\":" + array({driver(4).json(), driver(4).json()}) +
      ",\"event\":" + event(E5).json() + ",\"event_state\":{\"time\":1800000000500,\"state\":\"running\"}" +
      ",\"laps\":" + array({lap_json(E5, 4, 1)}) + "}";
  check({ok("/api/v2/tv_data", body), ok("/api/v2/tv_data?x=1", body)});
}

// Answers that begin while a read of the active track is under way share it: held up by a
// lock on the tracks table, a dozen of them each get the track, and when that read fails, each
// of them fails as its own read would (one line each on standard error); the next answer reads
// the track anew.
TEST(ReadApiLive, TvDataAnswersSharingATrackReadEachGetItsOutcome) {
  auto& cluster = testsupport::PgCluster::instance();
  const std::string database = cluster.create_database();
  auto server = start_server(database);
  ASSERT_EQ(post_event(R"({"time":1900000000000,"event_type":"util.set_active_track","event_data":)"
                       R"({"id":7,"name":"Seven","name_short":"S7","length":"1500"}})")
                .status,
            200);
  const std::string head = R"({"track":{"id":7,"name":"Seven","name_short":"S7","length":1500,"image":null,)"
                           R"("track_svg":null},"drivers":[],"event":)";
  ASSERT_EQ(http_request("/api/v2/tv_data").body.rfind(head, 0), 0u);

  constexpr int answers = 12;
  auto while_tracks_locked = [&](const std::string& then_sql) {
    cluster.run(database, "BEGIN; LOCK TABLE tracks IN ACCESS EXCLUSIVE MODE");
    std::vector<HttpAnswer> got(answers);
    std::vector<std::thread> threads;
    for (int i = 0; i < answers; ++i) threads.emplace_back([&got, i] { got[i] = http_request("/api/v2/tv_data"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cluster.run(database, then_sql);
    for (auto& t : threads) t.join();
    return got;
  };

  for (const HttpAnswer& a : while_tracks_locked("COMMIT")) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.rfind(head, 0), 0u) << a.body;
  }

  const std::size_t err_before = server->stderr_text().size();
  for (const HttpAnswer& a : while_tracks_locked("ALTER TABLE tracks RENAME COLUMN name TO name_away; COMMIT"))
    EXPECT_EQ(a.status, 0) << a.body;
  std::string err;
  for (int i = 0; i < 200; ++i) {
    err = server->stderr_text().substr(err_before);
    if (std::count(err.begin(), err.end(), '\n') >= answers) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), answers) << err;
  for (std::size_t at = 0; at < err.size(); at = err.find('\n', at) + 1)
    EXPECT_EQ(err.compare(at, 43, "DB Query should not fail: Execution Error: "), 0) << err.substr(at);

  cluster.run(database, "ALTER TABLE tracks RENAME COLUMN name_away TO name");
  const HttpAnswer after = http_request("/api/v2/tv_data");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body.rfind(head, 0), 0u) << after.body;
  EXPECT_EQ(server->wait_exit(std::chrono::milliseconds(0)), std::nullopt);
}

// A fresh installation starts on track 0, which has no tracks row; the intake then sets a
// track, starts an event and posts laps, and the TV data set follows.
TEST(ReadApiLive, TvDataFollowsTheIntake) {
  auto& cluster = testsupport::PgCluster::instance();
  const std::string database = cluster.create_database();
  auto server = start_server(database);
  const std::size_t err_before = server->stderr_text().size();

  const HttpAnswer no_track = http_request("/api/v2/tv_data");
  EXPECT_EQ(no_track.status, 503);
  EXPECT_EQ(no_track.find_header("content-type").value_or(no_type), text_type);
  EXPECT_EQ(no_track.body, "Any set Track ID should be valid");
  EXPECT_EQ(server->stderr_text().substr(err_before), "");
  // No season at all: no standings.
  check({ok("/api/v2/season/standings", "[]"),
         ok("/api/v2/season", "null"),
         ok("/api/v2/drivers", "[]"),
         ok("/api/v2/tracks", "[]"),
         {"/api/v2/driver/by-name/x", 404, no_type, "Not Found"}});

  const std::string track = R"({"id":7,"name":"Seven","name_short":"S7","length":"1500"})";
  ASSERT_EQ(
      post_event(R"({"time":1900000000000,"event_type":"util.set_active_track","event_data":)" + track + "}").status,
      200);
  const std::string track_row =
      R"({"id":7,"name":"Seven","name_short":"S7","length":1500,"image":null,"track_svg":null})";
  const HttpAnswer before = http_request("/api/v2/tv_data");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body.rfind("{\"track\":" + track_row + ",\"drivers\":[],\"event\":", 0), 0u) << before.body;
  EXPECT_NE(before.body.find(",\"laps\":[]}"), std::string::npos) << before.body;

  ASSERT_EQ(post_event(R"({"time":1900000001000,"event_type":"event.start","event_data":{"type":"race","track":)" +
                       track + R"(,"event_id":1900000001000}})")
                .status,
            200);
  auto lap = [](int n, int driver, int time) {
    return R"({"time":)" + std::to_string(1900000002000 + n) +
           R"(,"event_type":"ui.lap_update","event_data":{"controller_id":"1","lap":)" + std::to_string(n) +
           R"(,"laptime":"x","laptime_raw":)" + std::to_string(time) + R"(,"sector_1_raw":10,"driver_data":{"id":)" +
           std::to_string(driver) + R"(,"name":"Live )" + std::to_string(driver) +
           R"("},"car_data":{"id":2,"name":"Car"}}})";
  };
  ASSERT_EQ(post_event(lap(1, 21, 3000)).status, 200) << server->stderr_text();
  ASSERT_EQ(post_event(lap(1, 22, 2900)).status, 200) << server->stderr_text();

  const HttpAnswer live = http_request("/api/v2/tv_data");
  ASSERT_EQ(live.status, 200);
  auto live_driver = [](int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"name":"Live )" + std::to_string(id) +
           R"(","name_short":null,"picture":null,"start_no":null,"start_no_color_background":null,)"
           R"("start_no_color_text":null,"start_no_color_border":null,"start_no_text_style":null})";
  };
  const std::string d21 = live_driver(21), d22 = live_driver(22);
  EXPECT_EQ(
      live.body.rfind(
          "{\"track\":" + track_row + ",\"drivers\":[" + d21 + "," + d22 + "],\"event\":{\"id\":1900000001000,", 0),
      0u)
      << live.body;
  EXPECT_NE(live.body.find(R"("driver_ids":[21,22],"season_id":null},"event_state":{"time":)"), std::string::npos)
      << live.body;
  EXPECT_NE(live.body.find(
                R"(,"laps":[{"event_id":1900000001000,"lap":1,"driver_id":21,"sector_times":[10],"total_time":3000},)"
                R"({"event_id":1900000001000,"lap":1,"driver_id":22,"sector_times":[10],"total_time":2900}]})"),
            std::string::npos)
      << live.body;

  // The stored rows are read back through the other endpoints at once.
  check({
      ok("/api/v3/event?id=1900000001000",
         "{" +
             live.body.substr(live.body.find("\"event\":{") + 9,
                              live.body.find("},\"event_state\"") - live.body.find("\"event\":{") - 9) +
             ",\"standings\":[[22,25],[21,18]]}"),
      ok("/api/v2/driver/by-name/Live%2021", d21),
      ok("/api/v2/track?track=7", "{\"events\":[1900000001000],\"seasons\":[]," + track_row.substr(1)),
  });
  const HttpAnswer best = http_request("/api/v2/track_best?count=1");
  EXPECT_EQ(best.status, 200);
  EXPECT_NE(best.body.find(R"({"track":7,"sector":0,"event":1900000001000,"lap":1,"driver":22,"time":2900})"),
            std::string::npos)
      << best.body;

  // The laps list follows each change of the live list on every worker thread: one more lap,
  // then a new event with a lap of its own (each connection goes to the next thread, so four
  // reads see both threads, each having answered before).
  auto laps_of_tv_data = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) {
      const HttpAnswer a = http_request("/api/v2/tv_data");
      const std::size_t at = a.body.find(",\"laps\":");
      out.push_back(a.status == 200 && at != std::string::npos ? a.body.substr(at) : a.body);
    }
    return out;
  };
  const std::string first_two =
      R"(,"laps":[{"event_id":1900000001000,"lap":1,"driver_id":21,"sector_times":[10],"total_time":3000},)"
      R"({"event_id":1900000001000,"lap":1,"driver_id":22,"sector_times":[10],"total_time":2900})";
  EXPECT_EQ(laps_of_tv_data(), std::vector<std::string>(4, first_two + "]}"));
  ASSERT_EQ(post_event(lap(2, 21, 2800)).status, 200) << server->stderr_text();
  EXPECT_EQ(
      laps_of_tv_data(),
      std::vector<std::string>(
          4, first_two +
                 R"(,{"event_id":1900000001000,"lap":2,"driver_id":21,"sector_times":[10],"total_time":2800}]})"));
  ASSERT_EQ(post_event(R"({"time":1900000009000,"event_type":"event.start","event_data":{"type":"race","track":)" +
                       track + R"(,"event_id":1900000009000}})")
                .status,
            200);
  EXPECT_EQ(laps_of_tv_data(), std::vector<std::string>(4, R"(,"laps":[]})"));
  ASSERT_EQ(post_event(lap(3, 22, 2700)).status, 200) << server->stderr_text();
  EXPECT_EQ(laps_of_tv_data(),
            std::vector<std::string>(
                4, R"(,"laps":[{"event_id":1900000009000,"lap":3,"driver_id":22,"sector_times":[10],"total_time":2700}]})"));
}

}  // namespace
