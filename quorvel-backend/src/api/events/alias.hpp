#pragma once

#include "shared_types/values.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace api::events {

// The display name of a new event: the kind's display text, then the UTC date and time of
// the instant (Unix milliseconds) to the minute, "Race 2026/01/01 13:30". Instants before
// 1970 use floor division, so they fall on the previous day. nullopt for an instant whose
// year lies outside the calendar's range (years -32767 to 32767, those of std::chrono).
std::optional<std::string> new_event_alias(shared_types::EventType type, std::int64_t instant);

}  // namespace api::events
