#pragma once

// Sample records for the library's own tests, fuzzing and benchmark, in the shape of a
// posted event: an envelope with a flattened tagged union of twenty tags (payloads and
// units), nested records with optional members, enumerations, a flattened map, decimal
// text and trailing members of the array form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "json/json.hpp"

namespace sample {

enum class EventStatus { ended, prepare_for_start, starting, running, suspended, restarting };
constexpr auto json_enum(const EventStatus*) {
  return json::enumeration<EventStatus>("ended", "prepare_for_start", "starting", "running",
                                        "suspended", "restarting");
}

enum class EventType { race, qualifying, practice };
constexpr auto json_enum(const EventType*) {
  return json::enumeration<EventType>("race", "qualifying", "practice");
}

enum class Scale { one_to_32 };
constexpr auto json_enum(const Scale*) { return json::enumeration<Scale>("1:32"); }

enum class TextStyle { normal };
constexpr auto json_enum(const TextStyle*) { return json::enumeration<TextStyle>("normal"); }

struct DriverInfo {
  std::int16_t id = 0;
  std::string name;
  std::optional<std::string> name_short;
  std::optional<std::int16_t> start_no;
  std::optional<std::string> start_no_color_background;
  std::optional<std::string> start_no_color_text;
  std::optional<std::string> start_no_color_border;
  std::optional<TextStyle> start_no_text_style;
  bool operator==(const DriverInfo&) const = default;
};
constexpr auto json_record(const DriverInfo*) {
  using T = DriverInfo;
  return json::record<T>("DriverInfo", json::member("id", &T::id), json::member("name", &T::name),
                         json::member("name_short", &T::name_short),
                         json::member("start_no", &T::start_no),
                         json::member("start_no_color_background", &T::start_no_color_background),
                         json::member("start_no_color_text", &T::start_no_color_text),
                         json::member("start_no_color_border", &T::start_no_color_border),
                         json::member("start_no_text_style", &T::start_no_text_style));
}

struct CarInfo {
  std::int16_t id = 0;
  std::string name;
  std::optional<Scale> scale;
  std::optional<std::int8_t> speed;
  std::optional<std::int8_t> brakes;
  std::optional<std::int8_t> fuel;
  bool operator==(const CarInfo&) const = default;
};
constexpr auto json_record(const CarInfo*) {
  using T = CarInfo;
  return json::record<T>("CarInfo", json::member("id", &T::id), json::member("name", &T::name),
                         json::member("scale", &T::scale), json::member("speed", &T::speed),
                         json::member("brakes", &T::brakes), json::member("fuel", &T::fuel));
}

struct LapUpdate {
  std::string controller_id;
  std::int16_t lap = 0;
  std::string laptime;
  std::int32_t laptime_raw = 0;
  std::optional<std::int32_t> sector_1_raw;
  std::optional<std::int32_t> sector_2_raw;
  std::optional<std::int32_t> sector_3_raw;
  DriverInfo driver_data;
  CarInfo car_data;
  bool operator==(const LapUpdate&) const = default;
};
constexpr auto json_record(const LapUpdate*) {
  using T = LapUpdate;
  return json::record<T>(
      "LapUpdate", json::member("controller_id", &T::controller_id), json::member("lap", &T::lap),
      json::member("laptime", &T::laptime), json::member("laptime_raw", &T::laptime_raw),
      json::member("sector_1_raw", &T::sector_1_raw), json::member("sector_2_raw", &T::sector_2_raw),
      json::member("sector_3_raw", &T::sector_3_raw), json::member("driver_data", &T::driver_data),
      json::member("car_data", &T::car_data));
}

// "length" is posted as decimal text in a JSON string; it and "track_svg" may be left
// off the end of the array form.
struct TrackInfo {
  std::int16_t id = 0;
  std::string name;
  std::optional<std::string> name_short;
  std::optional<std::int16_t> length;
  std::optional<std::string> track_svg;
  bool operator==(const TrackInfo&) const = default;
};
constexpr auto json_record(const TrackInfo*) {
  using T = TrackInfo;
  return json::record<T>("TrackInfo", json::member("id", &T::id), json::member("name", &T::name),
                         json::member("name_short", &T::name_short),
                         json::member_as<json::decimal_text>("length", &T::length, json::trailing),
                         json::member("track_svg", &T::track_svg, json::trailing));
}

struct EventInfo {
  EventType type = EventType::race;
  std::optional<std::int16_t> duration;
  std::optional<std::string> laps;
  TrackInfo track;
  std::int64_t event_id = 0;
  bool operator==(const EventInfo&) const = default;
};
constexpr auto json_record(const EventInfo*) {
  using T = EventInfo;
  return json::record<T>("EventInfo", json::member("type", &T::type),
                         json::member("duration", &T::duration), json::member("laps", &T::laps),
                         json::member("track", &T::track), json::member("event_id", &T::event_id));
}

struct EventStatusChange {
  std::optional<EventStatus> old;
  std::optional<EventStatus> new_;  // member "new"
  std::optional<std::int64_t> event_id;
  bool operator==(const EventStatusChange&) const = default;
};
constexpr auto json_record(const EventStatusChange*) {
  using T = EventStatusChange;
  return json::record<T>("EventStatusChange", json::member("old", &T::old),
                         json::member("new", &T::new_), json::member("event_id", &T::event_id));
}

// A map from text to text made of all members of the object; no array form.
struct RaceResult {
  std::map<std::string, std::string> results;
  bool operator==(const RaceResult&) const = default;
};
constexpr auto json_record(const RaceResult*) {
  return json::record<RaceResult>("RaceResult", json::flatten(&RaceResult::results));
}

#define QUORVEL_UNIT_EVENT(Name) \
  struct Name {                  \
    bool operator==(const Name&) const = default; \
  };
QUORVEL_UNIT_EVENT(UiRemoveCarFromSession)
QUORVEL_UNIT_EVENT(EventsWeatherChange)
QUORVEL_UNIT_EVENT(EventsWeatherUpdate)
QUORVEL_UNIT_EVENT(RaceVscDeployed)
QUORVEL_UNIT_EVENT(RaceVscRetracted)
QUORVEL_UNIT_EVENT(RacePenaltyUpdate)
QUORVEL_UNIT_EVENT(RaceDamageUpdate)
QUORVEL_UNIT_EVENT(UtilityFuelUpdate)
QUORVEL_UNIT_EVENT(EventsTireChange)
QUORVEL_UNIT_EVENT(EventsPitEnter)
QUORVEL_UNIT_EVENT(EventsPitLeave)
QUORVEL_UNIT_EVENT(UiReset)
QUORVEL_UNIT_EVENT(CuSendEscCommand)
QUORVEL_UNIT_EVENT(CuSendStartCommand)
QUORVEL_UNIT_EVENT(UiSectorForCar)
#undef QUORVEL_UNIT_EVENT

// The twenty event kinds; the variant index is the kind's number.
struct Event
    : std::variant<LapUpdate, EventInfo, RaceResult, TrackInfo, EventStatusChange,
                   UiRemoveCarFromSession, EventsWeatherChange, EventsWeatherUpdate,
                   RaceVscDeployed, RaceVscRetracted, RacePenaltyUpdate, RaceDamageUpdate,
                   UtilityFuelUpdate, EventsTireChange, EventsPitEnter, EventsPitLeave, UiReset,
                   CuSendEscCommand, CuSendStartCommand, UiSectorForCar> {
  using variant::variant;
};
constexpr auto json_union(const Event*) {
  using json::payload, json::unit;
  return json::tagged<Event>(
      "EventType", "event_type", "event_data", payload("ui.lap_update"), payload("event.start"),
      payload("event.end"), payload("util.set_active_track"), payload("event.change_status"),
      unit("ui.remove_car_from_session", "UiRemoveCarFromSession"),
      unit("events.weather_change", "EventsWeatherChange"),
      unit("events.weather_update", "EventsWeatherUpdate"),
      unit("race.vcs_deployed", "RaceVscDeployed"), unit("race.vcs_retracted", "RaceVscRetracted"),
      unit("race.penalty_update", "RacePenaltyUpdate"),
      unit("race.damage_update", "RaceDamageUpdate"), unit("util.fuel_update", "UtilityFuelUpdate"),
      unit("events.tire_change", "EventsTireChange"), unit("events.pit.enter", "EventsPitEnter"),
      unit("events.pit.leave", "EventsPitLeave"), unit("ui.reset", "UiReset"),
      unit("cu.send_esc_command", "CuSendEscCommand"),
      unit("cu.send_start_command", "CuSendStartCommand"),
      unit("ui.sector_for_car", "UiSectorForCar"));
}

// The posted envelope: "time" beside the flattened "event_type"/"event_data" pair.
struct Posted {
  std::int64_t time = 0;
  Event event;
};
constexpr auto json_record(const Posted*) {
  return json::record<Posted>("Wrapper", json::member("time", &Posted::time),
                               json::flatten(&Posted::event));
}

}  // namespace sample
