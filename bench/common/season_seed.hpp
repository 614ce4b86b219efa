#pragma once
// A season as the read benchmarks use it: 1 season, 1 track, 40 drivers, 200 events of 25
// laps each by every driver (200 000 laps), one event state, statistics analysed.

#include <cstdint>
#include <string>

namespace bench {

constexpr std::int64_t season_first_event = 1700000000000;
constexpr int season_events = 200, season_drivers = 40, season_laps_per_driver = 25;

// SQL that fills an empty schema with the season; events are one second apart from
// season_first_event on.
inline std::string season_seed_sql() {
  const std::string e = "(" + std::to_string(season_first_event) + " + g * 1000)";
  return "INSERT INTO seasons (id, title, start_date, end_date) VALUES (1, 'Bench season', 0, NULL);"
         "INSERT INTO tracks (id, name, name_short, length) VALUES (1, 'Bench track', 'BT', 1500);"
         "INSERT INTO drivers (id, name, name_short) SELECT d, 'Driver ' || d, 'D' || d FROM generate_series(1, " +
         std::to_string(season_drivers) +
         ") d;"
         "INSERT INTO events (id, alias, type, track_id, driver_ids, season_id) SELECT " +
         e + " - 1000, 'Race ' || g, 'race', 1, (SELECT array_agg(d::smallint) FROM generate_series(1, " +
         std::to_string(season_drivers) + ") d), 1 FROM generate_series(1, " + std::to_string(season_events) +
         ") g;"
         "INSERT INTO laps (event_id, lap, driver_id, sector_times, total_time) SELECT " +
         std::to_string(season_first_event) +
         " + (g - 1) * 1000, l, d, ARRAY[10000 + l, 11000 + d, 9000 + g], "
         "30000 + (g * 7 + l * 13 + d * 31) % 5000 FROM generate_series(1, " +
         std::to_string(season_events) + ") g, generate_series(1, " + std::to_string(season_laps_per_driver) +
         ") l, generate_series(1, " + std::to_string(season_drivers) +
         ") d;"
         "INSERT INTO event_state_history (event_id, time, old, new) SELECT max(id), max(id) + 5, 'starting', "
         "'running' FROM events;"
         "ANALYZE;";
}

}  // namespace bench
