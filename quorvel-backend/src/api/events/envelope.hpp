#pragma once

#include "shared_types/values.hpp"
#include "wire_schema.hpp"

#include <json/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

// The race event that the race-control client posts to POST "/api/v2/events": the envelope
// `Envelope` with its tagged event `RaceEvent`, and the payload records of the five tags
// that carry one. Each is described once for reading and for the API document, where the
// interface as published shows a few texts inline that the others show as "String".
namespace api::events {

// The driver block of a lap. Only `id` is read for a known driver; the rest makes the row
// of a driver the server does not hold yet, so its texts are refused with a NUL in them
// whether the driver is known or not (as are those of the car and track blocks).
struct DriverInfo {
  std::int16_t id{};
  std::string name;
  std::optional<std::string> name_short;
  std::optional<std::int16_t> start_no;
  std::optional<std::string> start_no_color_background;
  std::optional<std::string> start_no_color_text;
  std::optional<std::string> start_no_color_border;
  std::optional<shared_types::TextStyle> start_no_text_style;

  bool operator==(const DriverInfo&) const = default;
};
constexpr auto json_record(const DriverInfo*) {
  using T = DriverInfo;
  using json::nul_free_text;
  return json::record<T>("DriverInfo", json::member("id", &T::id), json::member_as<nul_free_text>("name", &T::name),
                         json::member_as<nul_free_text>("name_short", &T::name_short),
                         json::member("start_no", &T::start_no),
                         json::member_as<nul_free_text>("start_no_color_background", &T::start_no_color_background),
                         json::member_as<nul_free_text>("start_no_color_text", &T::start_no_color_text),
                         json::member_as<nul_free_text>("start_no_color_border", &T::start_no_color_border),
                         json::member("start_no_text_style", &T::start_no_text_style));
}
constexpr auto schema_component(const DriverInfo*) { return wire_schema::component("Interface.Driver.Info"); }

// The car block of a lap. `scale`, `speed`, `brakes` and `fuel` are accepted and not read.
struct CarInfo {
  std::int16_t id{};
  std::string name;
  std::optional<shared_types::Scale> scale;
  std::optional<std::int8_t> speed;
  std::optional<std::int8_t> brakes;
  std::optional<std::int8_t> fuel;

  bool operator==(const CarInfo&) const = default;
};
constexpr auto json_record(const CarInfo*) {
  using T = CarInfo;
  return json::record<T>("CarInfo", json::member("id", &T::id), json::member_as<json::nul_free_text>("name", &T::name),
                         json::member("scale", &T::scale), json::member("speed", &T::speed),
                         json::member("brakes", &T::brakes), json::member("fuel", &T::fuel));
}
constexpr auto schema_component(const CarInfo*) { return wire_schema::component("Interface.Car.Info"); }

// A completed lap ("ui.lap_update"). `controller_id` and `laptime` are accepted and not read.
struct LapUpdate {
  std::string controller_id;
  std::int16_t lap{};
  std::string laptime;
  std::int32_t laptime_raw{};
  std::optional<std::int32_t> sector_1_raw;
  std::optional<std::int32_t> sector_2_raw;
  std::optional<std::int32_t> sector_3_raw;
  DriverInfo driver_data;
  CarInfo car_data;

  bool operator==(const LapUpdate&) const = default;
};
constexpr auto json_record(const LapUpdate*) {
  using T = LapUpdate;
  return json::record<T>("LapUpdate", json::member("controller_id", &T::controller_id), json::member("lap", &T::lap),
                         json::member("laptime", &T::laptime), json::member("laptime_raw", &T::laptime_raw),
                         json::member("sector_1_raw", &T::sector_1_raw), json::member("sector_2_raw", &T::sector_2_raw),
                         json::member("sector_3_raw", &T::sector_3_raw), json::member("driver_data", &T::driver_data),
                         json::member("car_data", &T::car_data));
}
// "controller_id" is an inline string in the document.
constexpr auto schema_component(const LapUpdate*) {
  return wire_schema::component("Interface.LapUpdate",
                                wire_schema::shown_with(&LapUpdate::controller_id, wire_schema::inline_text));
}

// A track as the race-control client describes it ("util.set_active_track", and the track
// of an event start). `length` is posted as decimal text.
struct TrackInfo {
  std::int16_t id{};
  std::string name;
  std::optional<std::string> name_short;
  std::optional<std::int16_t> length;
  std::optional<std::string> track_svg;

  bool operator==(const TrackInfo&) const = default;
};
// The array form may leave off "length" and "track_svg".
constexpr auto json_record(const TrackInfo*) {
  using T = TrackInfo;
  using json::nul_free_text;
  return json::record<T>("TrackInfo", json::member("id", &T::id), json::member_as<nul_free_text>("name", &T::name),
                         json::member_as<nul_free_text>("name_short", &T::name_short),
                         json::member_as<json::decimal_text>("length", &T::length, json::trailing),
                         json::member_as<nul_free_text>("track_svg", &T::track_svg, json::trailing));
}
constexpr auto schema_component(const TrackInfo*) { return wire_schema::component("Interface.Track.Info"); }

// An event start ("event.start"). `duration`, `laps` and the track's fields other than its
// id are accepted and not read.
struct EventInfo {
  shared_types::EventType type{};
  std::optional<std::int16_t> duration;
  std::optional<std::string> laps;
  TrackInfo track;
  std::int64_t event_id{};
};
constexpr auto json_record(const EventInfo*) {
  using T = EventInfo;
  return json::record<T>("EventInfo", json::member("type", &T::type), json::member("duration", &T::duration),
                         json::member("laps", &T::laps), json::member("track", &T::track),
                         json::member("event_id", &T::event_id));
}
// "laps" is an inline string in the document.
constexpr auto schema_component(const EventInfo*) {
  return wire_schema::component("Interface.Event.Info",
                                wire_schema::shown_with(&EventInfo::laps, wire_schema::inline_text));
}

// An event status change ("event.change_status").
struct EventStatusChange {
  std::optional<shared_types::EventStatus> old;
  std::optional<shared_types::EventStatus> new_;
  std::optional<std::int64_t> event_id;
};
constexpr auto json_record(const EventStatusChange*) {
  using T = EventStatusChange;
  return json::record<T>("EventStatusChange", json::member("old", &T::old), json::member("new", &T::new_),
                         json::member("event_id", &T::event_id));
}
constexpr auto schema_component(const EventStatusChange*) { return wire_schema::component("Interface.StatusChange"); }

// An event's result as text entries ("event.end"); accepted and dropped.
struct RaceResult {
  std::map<std::string, std::string> entries;
};
// Every member of the object is one entry; there is no array form.
constexpr auto json_record(const RaceResult*) {
  return json::record<RaceResult>("RaceResult", json::flatten(&RaceResult::entries));
}
// The entries are inline strings in the document.
constexpr auto schema_component(const RaceResult*) {
  return wire_schema::component("Interface.RaceResult",
                                wire_schema::shown_with(&RaceResult::entries, wire_schema::inline_text));
}

// The tags without a payload.
struct UiRemoveCarFromSession {};
struct EventsWeatherChange {};
struct EventsWeatherUpdate {};
struct RaceVscDeployed {};
struct RaceVscRetracted {};
struct RacePenaltyUpdate {};
struct RaceDamageUpdate {};
struct UtilityFuelUpdate {};
struct EventsTireChange {};
struct EventsPitEnter {};
struct EventsPitLeave {};
struct UiReset {};
struct CuSendEscCommand {};
struct CuSendStartCommand {};
struct UiSectorForCar {};

// The twenty event tags, in this order; the first five carry a payload.
struct RaceEvent
    : std::variant<LapUpdate, EventInfo, RaceResult, TrackInfo, EventStatusChange, UiRemoveCarFromSession,
                   EventsWeatherChange, EventsWeatherUpdate, RaceVscDeployed, RaceVscRetracted, RacePenaltyUpdate,
                   RaceDamageUpdate, UtilityFuelUpdate, EventsTireChange, EventsPitEnter, EventsPitLeave, UiReset,
                   CuSendEscCommand, CuSendStartCommand, UiSectorForCar> {
  using variant::variant;
};
constexpr auto json_union(const RaceEvent*) {
  using json::payload, json::unit;
  return json::tagged<RaceEvent>(
      "EventType", "event_type", "event_data", payload("ui.lap_update"), payload("event.start"), payload("event.end"),
      payload("util.set_active_track"), payload("event.change_status"),
      unit("ui.remove_car_from_session", "UiRemoveCarFromSession"),
      unit("events.weather_change", "EventsWeatherChange"), unit("events.weather_update", "EventsWeatherUpdate"),
      unit("race.vcs_deployed", "RaceVscDeployed"), unit("race.vcs_retracted", "RaceVscRetracted"),
      unit("race.penalty_update", "RacePenaltyUpdate"), unit("race.damage_update", "RaceDamageUpdate"),
      unit("util.fuel_update", "UtilityFuelUpdate"), unit("events.tire_change", "EventsTireChange"),
      unit("events.pit.enter", "EventsPitEnter"), unit("events.pit.leave", "EventsPitLeave"),
      unit("ui.reset", "UiReset"), unit("cu.send_esc_command", "CuSendEscCommand"),
      unit("cu.send_start_command", "CuSendStartCommand"), unit("ui.sector_for_car", "UiSectorForCar"));
}
// In the document one object per tag, told apart by the one-value enumeration of
// "event_type"; no object forbids further members, so a tag without payload may still carry
// "event_data": null.
constexpr auto schema_component(const RaceEvent*) { return wire_schema::component("Interface.Event.Type"); }

// The posted envelope: the instant of the event (Unix ms) and the event, whose two members
// "event_type" and "event_data" sit in the envelope object itself.
struct Envelope {
  std::int64_t time{};
  RaceEvent event;
};
constexpr auto json_record(const Envelope*) {
  return json::record<Envelope>("Wrapper", json::member("time", &Envelope::time), json::flatten(&Envelope::event));
}
constexpr auto schema_component(const Envelope*) { return wire_schema::component("Interface.Wrapper"); }

}  // namespace api::events
