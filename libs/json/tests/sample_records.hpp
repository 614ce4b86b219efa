#pragma once

// Sample records for the library's own tests and fuzzing: nested records with optional
// members, enumerations, decimal text, trailing members of the array form, and an
// envelope that flattens a tagged union of payload and unit alternatives into itself.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json/json.hpp"

namespace sample {

enum class EventStatus { ended, prepare_for_start, starting, running, suspended, restarting };
constexpr auto json_enum(const EventStatus*) {
  return json::enumeration<EventStatus>("ended", "prepare_for_start", "starting", "running", "suspended", "restarting");
}

enum class Scale { one_to_32 };
constexpr auto json_enum(const Scale*) { return json::enumeration<Scale>("1:32"); }

enum class TextStyle { normal };
constexpr auto json_enum(const TextStyle*) { return json::enumeration<TextStyle>("normal"); }

struct DriverInfo {
  std::int16_t id = 0;
  std::string name;
  std::optional<std::string> name_short, colour;
  std::optional<std::int16_t> start_no;
  std::optional<TextStyle> style;
  bool operator==(const DriverInfo&) const = default;
};
constexpr auto json_record(const DriverInfo*) {
  using D = DriverInfo;
  return json::record<D>("DriverInfo", json::member("id", &D::id), json::member("name", &D::name),
                         json::member("name_short", &D::name_short), json::member("start_no", &D::start_no),
                         json::member("colour", &D::colour), json::member("style", &D::style));
}

// Six members, the last three small integers.
struct CarInfo {
  std::int16_t id = 0;
  std::string name;
  std::optional<Scale> scale;
  std::optional<std::int8_t> speed, brakes, fuel;
  bool operator==(const CarInfo&) const = default;
};
constexpr auto json_record(const CarInfo*) {
  using C = CarInfo;
  return json::record<C>("CarInfo", json::member("id", &C::id), json::member("name", &C::name),
                         json::member("scale", &C::scale), json::member("speed", &C::speed),
                         json::member("brakes", &C::brakes), json::member("fuel", &C::fuel));
}

// Two nested records after the scalar members.
struct LapUpdate {
  std::string controller_id, laptime;
  std::int16_t lap = 0;
  std::int32_t laptime_raw = 0;
  std::optional<std::int32_t> sector_1_raw, sector_2_raw, sector_3_raw;
  DriverInfo driver_data;
  CarInfo car_data;
  bool operator==(const LapUpdate&) const = default;
};
constexpr auto json_record(const LapUpdate*) {
  using L = LapUpdate;
  return json::record<L>("LapUpdate", json::member("controller_id", &L::controller_id), json::member("lap", &L::lap),
                         json::member("laptime", &L::laptime), json::member("laptime_raw", &L::laptime_raw),
                         json::member("sector_1_raw", &L::sector_1_raw), json::member("sector_2_raw", &L::sector_2_raw),
                         json::member("sector_3_raw", &L::sector_3_raw), json::member("driver_data", &L::driver_data),
                         json::member("car_data", &L::car_data));
}

// "length" is decimal text in a JSON string; it and "track_svg" may be left off the end of
// the array form.
struct TrackInfo {
  std::int16_t id = 0;
  std::optional<std::int16_t> length;
  std::string name;
  std::optional<std::string> name_short, track_svg;
  bool operator==(const TrackInfo&) const = default;
};
constexpr auto json_record(const TrackInfo*) {
  using K = TrackInfo;
  return json::record<K>("TrackInfo", json::member("id", &K::id), json::member("name", &K::name),
                         json::member("name_short", &K::name_short),
                         json::member_as<json::decimal_text>("length", &K::length, json::trailing),
                         json::member("track_svg", &K::track_svg, json::trailing));
}

// Alternatives without content.
struct UiReset {
  bool operator==(const UiReset&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};

struct Event : std::variant<LapUpdate, TrackInfo, UiReset, Ping> {
  using variant::variant;
};
constexpr auto json_union(const Event*) {
  using json::payload, json::unit;
  return json::tagged<Event>("EventType", "event_type", "event_data", payload("ui.lap_update"),
                             payload("util.set_active_track"), unit("ui.reset", "UiReset"), unit("ping", "Ping"));
}

// "time" beside the flattened "event_type"/"event_data" pair.
struct Posted {
  std::int64_t time = 0;
  Event event;
};
constexpr auto json_record(const Posted*) {
  return json::record<Posted>("Wrapper", json::member("time", &Posted::time), json::flatten(&Posted::event));
}

}  // namespace sample
