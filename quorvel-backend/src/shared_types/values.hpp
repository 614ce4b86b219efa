#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire_schema.hpp"

#include <json/describe.hpp>
#include <json/writer.hpp>

// Small value types shared by the intake, the live state and the read endpoints.
namespace shared_types {

// The status of a race event.
enum class EventStatus { ended, prepare_for_start, starting, running, suspended, restarting };
// The kind of an event (not the envelope's event tags).
enum class EventType { race, qualifying, practice };
// The scale of a model car.
enum class Scale { s1_32 };
// The text style of a start number.
enum class TextStyle { normal };

// JSON texts, in declaration order: what the enumerations are read from.
inline constexpr std::array<std::string_view, 6> event_status_texts{"ended",   "prepare_for_start", "starting",
                                                                    "running", "suspended",         "restarting"};
inline constexpr std::array<std::string_view, 3> event_type_texts{"race", "qualifying", "practice"};
inline constexpr std::array<std::string_view, 1> scale_texts{"1:32"};
inline constexpr std::array<std::string_view, 1> text_style_texts{"normal"};

// Display texts: a status shows as its JSON text; "Race", "Qualifying", "Free Practice";
// "Normal". A scale has none.
std::string_view display(EventStatus v);
std::string_view display(EventType v);
std::string_view display(TextStyle v);

// The JSON form of each enumeration, read and written by the JSON library: a string equal
// to one of its texts byte for byte, or the one-member object form {"<text>": null}; other
// texts fail with "unknown variant `X`, expected one of `a`, `b`".
constexpr auto json_enum(const EventStatus*) { return json::enum_desc<EventStatus, 6>{event_status_texts}; }
constexpr auto json_enum(const EventType*) { return json::enum_desc<EventType, 3>{event_type_texts}; }
constexpr auto json_enum(const Scale*) { return json::enum_desc<Scale, 1>{scale_texts}; }
constexpr auto json_enum(const TextStyle*) { return json::enum_desc<TextStyle, 1>{text_style_texts}; }

// Their components in the API document.
constexpr auto schema_component(const EventStatus*) { return wire_schema::component("Event.Status"); }
constexpr auto schema_component(const EventType*) { return wire_schema::component("Event.Type"); }
constexpr auto schema_component(const Scale*) { return wire_schema::component("Car.Scale"); }
constexpr auto schema_component(const TextStyle*) { return wire_schema::component("TextStyle"); }

// The live status of the current event: when it was set (Unix ms) and the status text.
struct CompactEventState {
  std::int64_t time = 0;
  std::string state;

  friend bool operator==(const CompactEventState&, const CompactEventState&) = default;
};
// {"time":<number>,"state":"<text>"}
constexpr auto json_record(const CompactEventState*) {
  using T = CompactEventState;
  return json::record<T>("CompactEventState", json::member("time", &T::time), json::member("state", &T::state));
}
// The state is held as the text it is announced with, always one of the status texts: the
// document shows it as the status enumeration.
constexpr auto schema_component(const CompactEventState*) {
  using T = CompactEventState;
  return wire_schema::component("Event.StatusChange", wire_schema::shown_as<EventStatus>(&T::state));
}

void write_json(json::writer& w, const CompactEventState& v);
std::string to_json(const CompactEventState& v);

// The paging block of a list query and of a paged answer. Read from a query string by
// http::query::paging (keys "page", "limit", "last").
struct Pagination {
  std::uint64_t page = 0;
  std::uint64_t limit = 100;
  std::optional<std::uint64_t> last;

  friend bool operator==(const Pagination&, const Pagination&) = default;
};
// As a paged answer writes it: {"page":"<n>","limit":"<n>","last":"<n>"|null}, the numbers
// as decimal strings.
constexpr auto json_record(const Pagination*) {
  using T = Pagination;
  return json::record<T>("Pagination", json::member_as<json::decimal_text>("page", &T::page),
                         json::member_as<json::decimal_text>("limit", &T::limit),
                         json::member_as<json::decimal_text>("last", &T::last));
}
// Nothing is required: "page" and "limit" have defaults when a query leaves them out, and
// "last" may be absent.
constexpr auto schema_component(const Pagination*) {
  using T = Pagination;
  return wire_schema::component("Pagination", wire_schema::not_required(&T::page),
                                wire_schema::not_required(&T::limit));
}

void write_json(json::writer& w, const Pagination& v);
std::string to_json(const Pagination& v);

}  // namespace shared_types
