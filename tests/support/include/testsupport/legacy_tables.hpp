#pragma once
// The base tables as an older build of the server made them: PostgreSQL's own constraint
// names, the best-time columns still on tracks and events, no seasons. The migrations bring
// such a database to the current shape.

namespace testsupport {

inline constexpr const char* legacy_tables_sql = R"(
CREATE TABLE drivers (id smallint PRIMARY KEY, name text NOT NULL, name_short text, picture text, start_no smallint,
  start_no_color_background text, start_no_color_text text, start_no_color_border text, start_no_text_style text);
CREATE TABLE tracks (id smallint PRIMARY KEY, name text NOT NULL, name_short text, length smallint, image text,
  track_svg text, best_time_event_id bigint, best_time_lap smallint, best_time_driver_id smallint,
  best_sector_event_ids bigint[], best_sector_laps smallint[], best_sector_driver_ids smallint[]);
CREATE TABLE events (id bigint PRIMARY KEY, alias text NOT NULL, type text NOT NULL,
  track_id smallint NOT NULL REFERENCES tracks (id) ON DELETE CASCADE ON UPDATE CASCADE, driver_ids smallint[],
  best_time_lap smallint, best_time_driver_id smallint, best_sector_laps smallint[], best_sector_driver_ids smallint[]);
CREATE TABLE laps (event_id bigint NOT NULL, lap smallint NOT NULL,
  driver_id smallint NOT NULL REFERENCES drivers (id) ON DELETE CASCADE ON UPDATE CASCADE,
  sector_times integer[] NOT NULL, total_time integer NOT NULL, PRIMARY KEY (event_id, lap, driver_id));
CREATE TABLE event_state_history (event_id bigint NOT NULL REFERENCES events (id) ON DELETE CASCADE ON UPDATE CASCADE,
  time bigint NOT NULL, old text, new text, PRIMARY KEY (event_id, time));
)";

}  // namespace testsupport
