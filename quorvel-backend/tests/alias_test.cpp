// The name of a new event (api/events/alias.hpp): its kind and its UTC minute.

#include "api/events/alias.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(NewEventAlias, NamesTheKindAndTheUtcMinute) {
  using shared_types::EventType;
  struct Case {
    EventType type;
    std::int64_t instant;
    const char* alias;
  };
  // Instants are milliseconds since the Unix epoch. 1709164800000 + 59999 is the last millisecond
  // of its minute and still reads 00:00, as seconds are cut and not rounded. Years are written
  // without padding (5, 0, -1), month and day with two digits.
  const Case cases[] = {
      {EventType::race, 1767274245123, "Race 2026/01/01 13:30"},
      {EventType::practice, -1, "Free Practice 1969/12/31 23:59"},
      {EventType::qualifying, 0, "Qualifying 1970/01/01 00:00"},
      {EventType::race, 1709164800000 + 59999, "Race 2024/02/29 00:00"},
      {EventType::race, -2203891200000, "Race 1900/03/01 00:00"},
      // Floor division: one millisecond before midnight is the previous day, 23:59.
      {EventType::race, -2203891200001, "Race 1900/02/28 23:59"},
      {EventType::race, -62004268800000 + 3600000 * 7 + 60000 * 5, "Race 5/03/01 07:05"},
      {EventType::race, -62167219200000, "Race 0/01/01 00:00"},
      {EventType::race, -62167219200001, "Race -1/12/31 23:59"},
      {EventType::race, 971890963199999, "Race 32767/12/31 23:59"},
      {EventType::race, -1096193779200000, "Race -32767/01/01 00:00"},
  };
  for (const Case& c : cases) {
    auto alias = api::events::new_event_alias(c.type, c.instant);
    // Ends the test on an empty result, which the next line would otherwise dereference.
    ASSERT_TRUE(alias) << c.instant;
    EXPECT_EQ(*alias, c.alias) << c.instant;
  }
}

TEST(NewEventAlias, RefusesInstantsOutsideTheCalendar) {
  using shared_types::EventType;
  // The first two lie one millisecond outside the last two instants accepted above:
  // 971890963199999 + 1 and -1096193779200000 - 1. The limits of the 64-bit type follow.
  for (std::int64_t instant : {std::int64_t{971890963200000}, std::int64_t{-1096193779200001},
                               std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()})
    EXPECT_FALSE(api::events::new_event_alias(EventType::race, instant)) << instant;
}

}  // namespace
