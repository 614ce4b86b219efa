/*
 * Pins down the exact text forms of the shared value types: JSON in and out, display texts, and
 * paging taken from a query string. Enumeration cases go through read, which yields either the
 * value or the reader's message, and expect_rejected builds on it where a fragment of the message
 * is enough. The output cases compare whole serialized strings, so key order and spacing count as
 * well.
 */
#include "shared_types/values.hpp"

#include <http/query.hpp>
#include <json/json.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

// Reads one enumeration value from a JSON text: the value, or the reader's message.
template <class E>
std::variant<E, std::string> read(std::string_view text) {
  json::reader r(text);
  E out{};
  // finish() is asked only after decode succeeds, and a false from either one returns the message
  // held by r. A text whose value decodes is therefore still rejected when finish() fails.
  if (!json::codec<E>::decode(r, out) || !r.finish()) return r.error().message;
  return out;
}

// Passes when the text is rejected with a message that contains message_part anywhere. On failure
// the ASSERT leaves only this helper, not the calling test, and it keeps the std::get below from
// throwing when a value was read.
template <class E>
void expect_rejected(std::string_view text, std::string_view message_part) {
  auto got = read<E>(text);
  ASSERT_TRUE(std::holds_alternative<std::string>(got)) << text;
  EXPECT_NE(std::get<std::string>(got).find(message_part), std::string::npos)
      << text << " -> " << std::get<std::string>(got);
}

}  // namespace

TEST(SharedTypes, EveryJsonTextReadsAsItsValue) {
  using shared_types::EventStatus;
  // Ties the table to the enumeration: entry i must read as the enumerator whose numeric value is
  // i, so reordering one without the other fails here.
  for (std::size_t i = 0; i < shared_types::event_status_texts.size(); ++i) {
    std::string text = "\"";  // appended: GCC 12 reports a false -Wrestrict for "\"" + std::string
    text += shared_types::event_status_texts[i];
    text += '"';
    auto got = read<EventStatus>(text);
    ASSERT_TRUE(std::holds_alternative<EventStatus>(got)) << text;
    EXPECT_EQ(static_cast<std::size_t>(std::get<EventStatus>(got)), i);
    EXPECT_EQ(shared_types::display(std::get<EventStatus>(got)), shared_types::event_status_texts[i]);
  }
  // std::get is used without a check here, so a rejected text surfaces as std::bad_variant_access,
  // not as the reader's message.
  EXPECT_EQ(std::get<shared_types::EventType>(read<shared_types::EventType>("\"practice\"")),
            shared_types::EventType::practice);
  EXPECT_EQ(std::get<shared_types::Scale>(read<shared_types::Scale>("\"1:32\"")), shared_types::Scale::s1_32);
  EXPECT_EQ(std::get<shared_types::TextStyle>(read<shared_types::TextStyle>("\"normal\"")),
            shared_types::TextStyle::normal);
}

TEST(SharedTypes, OneMemberObjectFormIsAccepted) {
  // In this form the single key names the value and its own value must be null.
  EXPECT_EQ(std::get<shared_types::EventType>(read<shared_types::EventType>("{\"qualifying\":null}")),
            shared_types::EventType::qualifying);
  EXPECT_EQ(std::get<shared_types::EventStatus>(read<shared_types::EventStatus>(" { \"running\" : null } ")),
            shared_types::EventStatus::running);
  expect_rejected<shared_types::EventType>("{\"Race\":null}", "unknown variant `Race`");
  expect_rejected<shared_types::EventType>("{\"race\":1}", "invalid type");
  // The JSON library's wording, as the intake answers it.
  expect_rejected<shared_types::EventType>("{}", "expected map with a single key");
  // Two keys that are each valid get the same message as an empty object.
  expect_rejected<shared_types::EventType>("{\"race\":null,\"practice\":null}", "expected map with a single key");
}

TEST(SharedTypes, TextsOutsideTheListAreRejectedNamingTheTextAndTheList) {
  const char* list = "expected one of `race`, `qualifying`, `practice`";
  // Matching is exact: case and surrounding spaces count, and the display text "Free Practice" is
  // not accepted as input.
  for (const char* bad :
       {"\"Race\"", "\"RACE\"", "\" race\"", "\"race \"", "\"Free Practice\"", "\"free practice\"", "\"\""}) {
    SCOPED_TRACE(bad);
    auto got = read<shared_types::EventType>(bad);
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    const std::string& m = std::get<std::string>(got);
    std::string inner(bad);
    // Drops the JSON quotes: "Race" with quotes has 6 characters, so substr(1, 4) leaves Race. The
    // empty JSON string has 2, which leaves nothing between the backticks of the expected message.
    inner = inner.substr(1, inner.size() - 2);
    EXPECT_EQ(m, "unknown variant `" + inner + "`, " + list);
  }
  // With a single allowed text the message leaves out "one of".
  EXPECT_EQ(std::get<std::string>(read<shared_types::Scale>("\"1:24\"")), "unknown variant `1:24`, expected `1:32`");
  EXPECT_EQ(std::get<std::string>(read<shared_types::TextStyle>("\"Normal\"")),
            "unknown variant `Normal`, expected `normal`");
  expect_rejected<shared_types::EventStatus>("\"Ended\"",
                                             "expected one of `ended`, `prepare_for_start`, `starting`, `running`, "
                                             "`suspended`, `restarting`");
}

TEST(SharedTypes, OtherJsonTypesGetTheTypeError) {
  // Numbers are not taken as enumerator positions, and a valid text inside an array is not
  // unwrapped.
  for (const char* bad : {"0", "1", "null", "true", "[\"race\"]"})
    expect_rejected<shared_types::EventType>(bad, "invalid type");
}

TEST(SharedTypes, DisplayTexts) {
  using shared_types::display;
  EXPECT_EQ(display(shared_types::EventType::race), "Race");
  EXPECT_EQ(display(shared_types::EventType::qualifying), "Qualifying");
  EXPECT_EQ(display(shared_types::EventType::practice), "Free Practice");
  EXPECT_EQ(display(shared_types::TextStyle::normal), "Normal");
  EXPECT_EQ(display(shared_types::EventStatus::prepare_for_start), "prepare_for_start");
}

TEST(SharedTypes, CompactEventStateJson) {
  EXPECT_EQ(shared_types::to_json({0, "ended"}), R"({"time":0,"state":"ended"})");
  EXPECT_EQ(shared_types::to_json({-1700000000000, "running"}), R"({"time":-1700000000000,"state":"running"})");
  // The smallest 64-bit value has no positive counterpart, so a writer that negates before
  // printing digits would overflow. The quote inside the state must come out escaped.
  EXPECT_EQ(shared_types::to_json({std::numeric_limits<std::int64_t>::min(), "a\"b"}),
            R"({"time":-9223372036854775808,"state":"a\"b"})");
}

TEST(SharedTypes, PaginationJson) {
  // Numbers are written as JSON strings, while an absent last becomes a bare null.
  EXPECT_EQ(shared_types::to_json(shared_types::Pagination{}), R"({"page":"0","limit":"100","last":null})");
  EXPECT_EQ(shared_types::to_json({2, 20, 4}), R"({"page":"2","limit":"20","last":"4"})");
  // A last of 0 is written as "0", distinct from the null of an absent one.
  EXPECT_EQ(shared_types::to_json({std::numeric_limits<std::uint64_t>::max(), 0, 0}),
            R"({"page":"18446744073709551615","limit":"0","last":"0"})");
}

// The paging block as a list endpoint reads it from its query string.
namespace {
struct ListQuery {
  std::optional<std::int16_t> track;
  shared_types::Pagination pagination;
};
const http::query::Record<ListQuery> list_query{
    http::query::field("track", &ListQuery::track),
    http::query::paging(&ListQuery::pagination),
};
}  // namespace

TEST(SharedTypes, PaginationFromQueryString) {
  struct Case {
    const char* query;
    // Empty means the query must be rejected; message must then be non-null, because it is
    // compared with a std::string.
    std::optional<shared_types::Pagination> want;
    const char* message;  // when rejected
  };
  // A raw + in a query string stands for a space, so page=+5 fails on the space, while %2B5
  // decodes to +5 and gives 5. The limit ending in 615 is the largest 64-bit unsigned value and
  // the one ending in 616 is one too many. Page=x passes with the defaults because keys are
  // case-sensitive and unknown ones are ignored.
  const Case cases[] = {
      {"", shared_types::Pagination{0, 100, std::nullopt}, nullptr},
      {"track=3", shared_types::Pagination{0, 100, std::nullopt}, nullptr},
      {"page=007&limit=0", shared_types::Pagination{7, 0, std::nullopt}, nullptr},
      {"page=%2B5&last=9", shared_types::Pagination{5, 100, 9}, nullptr},
      {"limit=18446744073709551615",
       shared_types::Pagination{0, std::numeric_limits<std::uint64_t>::max(), std::nullopt}, nullptr},
      {"page=+5", std::nullopt, "invalid digit found in string"},
      {"page=-1", std::nullopt, "invalid digit found in string"},
      {"page=1.5", std::nullopt, "invalid digit found in string"},
      {"page=", std::nullopt, "cannot parse integer from empty string"},
      {"limit=18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"page=1&page=2", std::nullopt, "duplicate field `page`"},
      {"Page=x", shared_types::Pagination{0, 100, std::nullopt}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = list_query.decode(c.query, http::query::Style::standard);
    if (c.want) {
      // The streamed std::get is evaluated only when the assertion fails, which is when r holds
      // the message.
      ASSERT_TRUE(std::holds_alternative<ListQuery>(r)) << std::get<std::string>(r);
      EXPECT_EQ(std::get<ListQuery>(r).pagination, *c.want);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), c.message);
    }
  }
}
