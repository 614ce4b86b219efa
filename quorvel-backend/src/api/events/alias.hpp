#pragma once

#include "shared_types/values.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace api::events {

// The instants that the calendar names, in Unix milliseconds: from the first of year -32767
// to the last of year 32767 (the years of std::chrono), both included.
inline constexpr std::int64_t first_calendar_instant = -1096193779200000;
inline constexpr std::int64_t last_calendar_instant = 971890963199999;

// The display name of a new event: the kind's display text, then the UTC date and time of
// the instant (Unix milliseconds) to the minute, "Race 2026/01/01 13:30". Instants before
// 1970 use floor division, so they fall on the previous day. nullopt for an instant outside
// the calendar.
std::optional<std::string> new_event_alias(shared_types::EventType type, std::int64_t instant);

}  // namespace api::events
