/*
 * Turns an event's kind and instant into its display name. Floor division splits the instant into
 * a day number and a second of the day, the day number becomes a calendar date, and the parts are
 * printed behind the kind's text. The calendar code is constexpr, so the range limits are checked
 * against it at compile time.
 */
#include "api/events/alias.hpp"

#include <cstdio>

namespace api::events {

namespace {

// Floor division and its non-negative remainder.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
  friend constexpr bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm), in 64 bits
// so that every day of the 64-bit range of instants converts without overflow.
constexpr CivilDate civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01, so that a leap day is the last day of its year. For 1970-01-01, z
  // becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end a March-based year, so they count to the next calendar year.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr std::int64_t ms_per_day = 86400000;

// The calendar's bounds are the midnights that begin year -32767 and end year 32767.
static_assert(first_calendar_instant % ms_per_day == 0 &&
              civil_from_days(first_calendar_instant / ms_per_day) == CivilDate{-32767, 1, 1});
static_assert((last_calendar_instant + 1) % ms_per_day == 0 &&
              civil_from_days((last_calendar_instant + 1) / ms_per_day) == CivilDate{32768, 1, 1});

}  // namespace

std::optional<std::string> new_event_alias(shared_types::EventType type, std::int64_t instant) {
  if (instant < first_calendar_instant || instant > last_calendar_instant) return std::nullopt;
  // One millisecond before 1970 gives second -1, day -1 and second of day 86399, printed as
  // 1969/12/31 23:59.
  const std::int64_t seconds = floor_div(instant, 1000);
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t second_of_day = floor_mod(seconds, 86400);
  const CivilDate date = civil_from_days(days);

  // Within the range checked above the text has at most 19 characters.
  char when[48];
  std::snprintf(when, sizeof when, " %lld/%02u/%02u %02d:%02d", static_cast<long long>(date.year), date.month, date.day,
                static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60));
  std::string alias(shared_types::display(type));
  alias += when;
  return alias;
}

}  // namespace api::events
