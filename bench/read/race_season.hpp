#pragma once
// A season of four races as race control posts them to POST /api/v2/events, for the reads
// with many distinct keys: 20 drivers, 138 laps each per race with sector times (11 040
// laps), and a seasons row covering the races, made by SQL before them since nothing posts a
// season. The laps go through our own intake, so the rows are what a race day leaves.

#include "http_client.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace read_bench {

constexpr int season_races = 4, season_drivers = 20, season_laps = 138;
constexpr std::int64_t season_start = 1767225600000;  // 2026-01-01 00:00 UTC
constexpr std::int64_t day_ms = 86400000;

// Race r (0-based): a Saturday at 10:00, a week apart; its event id.
constexpr std::int64_t race_id(int r) { return season_start + 2 * day_ms + 36000000 + r * 7 * day_ms; }

// The seasons row, from the first day on, for 30 days.
inline std::string season_row_sql() {
  return "INSERT INTO seasons (title, start_date, end_date) VALUES ('Bench 2026', " + std::to_string(season_start) +
         ", " + std::to_string(season_start + 30 * day_ms - 1) + ");";
}

namespace detail {

inline std::string envelope(std::int64_t time, const char* type, const std::string& data) {
  return R"({"time":)" + std::to_string(time) + R"(,"event_type":")" + type + R"(","event_data":)" + data + "}";
}

inline void post(bench::HttpClient& client, const std::string& body) {
  if (const int status = client.post_event(body); status != 200)
    throw std::runtime_error("the intake answered " + std::to_string(status) + " to " + body);
}

// A lap's time varies by driver, lap and race, so that places and records differ from race
// to race; its three sectors add up to it.
inline std::string lap_data(int race, int driver, int lap) {
  const int time = 9000 + driver * 40 + (lap * 7919 + driver * 104729 + race * 1299709) % 1200;
  const int s1 = time * 3 / 10 + lap % 17, s2 = time * 4 / 10 - driver % 13, s3 = time - s1 - s2;
  const std::string d = std::to_string(driver);
  return R"({"controller_id":")" + d + R"(","lap":)" + std::to_string(lap) + R"(,"laptime":")" +
         std::to_string(time / 1000) + "." + std::to_string(1000 + time % 1000).substr(1) + R"(","laptime_raw":)" +
         std::to_string(time) + R"(,"sector_1_raw":)" + std::to_string(s1) + R"(,"sector_2_raw":)" +
         std::to_string(s2) + R"(,"sector_3_raw":)" + std::to_string(s3) + R"(,"driver_data":{"id":)" + d +
         R"(,"name":"Driver )" + d + R"(","start_no":)" + d + R"(},"car_data":{"id":)" + d + R"(,"name":"Car )" + d +
         R"("}})";
}

}  // namespace detail

// Posts the four races, one post after another as race control sends them, to the server
// on port 3000; throws when a post is refused.
inline void post_season(bench::HttpClient& client) {
  using detail::envelope, detail::post;
  post(client, envelope(race_id(0) - 60000, "util.set_active_track",
                        R"({"id":1,"name":"Season Ring","name_short":"SR","length":"1500"})"));
  for (int r = 0; r < season_races; ++r) {
    const std::int64_t id = race_id(r);
    const std::string event = std::to_string(id);
    post(client, envelope(id, "event.start",
                          R"({"type":"race","track":{"id":1,"name":"Season Ring"},"event_id":)" + event + "}"));
    post(client, envelope(id + 5000, "event.change_status",
                          R"({"old":"prepare_for_start","new":"running","event_id":)" + event + "}"));
    for (int lap = 1; lap <= season_laps; ++lap)
      for (int driver = 1; driver <= season_drivers; ++driver)
        post(client,
             envelope(id + 5000 + lap * 11000 + driver * 100, "ui.lap_update", detail::lap_data(r, driver, lap)));
    post(client, envelope(id + 5000 + (season_laps + 1) * 11000, "event.change_status", R"({"old":"running"})"));
  }
}

}  // namespace read_bench
