/*
 * Checks how query strings and path parameters become typed values. Static records tie keys to
 * struct members; decode yields either the filled struct or an error text, which message()
 * flattens to one string so that tables of rejected queries can be compared. Standard style
 * refuses a repeated key, while form style gathers it into a list member. The last tests go
 * through read, read_form and parse_path_param, where a failure arrives as a finished 400
 * response.
 */
#include "http/query.hpp"

#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace q = http::query;

// The 7s differ from the 0 and 100 that an empty query must yield, so a default the reader failed
// to set would show.
struct Paging {
  std::uint64_t page = 7;  // the reader sets the defaults itself
  std::uint64_t limit = 7;
  // Has no default: without the key it stays empty.
  std::optional<std::uint64_t> last;
};

// The paging keys stand flat in the query (page=2) although they land in a nested struct.
struct EventQuery {
  std::optional<std::int16_t> season;
  std::optional<std::int16_t> driver;
  std::optional<std::int16_t> track;
  Paging pagination;
};
// A bad value of an own field is reported with its key in front, as in "season: invalid digit...";
// a bad paging value is reported without one.
const q::Record<EventQuery> event_query{
    q::field("season", &EventQuery::season),
    q::field("driver", &EventQuery::driver),
    q::field("track", &EventQuery::track),
    q::paging(&EventQuery::pagination),
};

// The members are plain integers, not optionals, and their keys are required: leaving one out is
// an error, so the zeros here never pass for decoded values.
struct LapQuery {
  std::int64_t event = 0;
  std::int16_t driver = 0;
  std::int16_t lap = 0;
};
const q::Record<LapQuery> lap_query{
    q::field("event", &LapQuery::event),
    q::field("driver", &LapQuery::driver),
    q::field("lap", &LapQuery::lap),
};

// A vector member takes repeated keys in form style; in standard style the second driver is still
// a duplicate.
struct StandingQuery {
  std::optional<std::int16_t> id;
  std::vector<std::int16_t> driver;
};
const q::Record<StandingQuery> standing_query{
    q::field("id", &StandingQuery::id),
    q::field("driver", &StandingQuery::driver),
};

template <class T>
std::string message(const q::Record<T>& r, std::string_view query, q::Style style = q::Style::standard) {
  // The variant needs a name of its own because m points into it; the return then copies the text
  // out.
  auto out = r.decode(query, style);
  auto* m = std::get_if<std::string>(&out);
  return m ? *m : "ok";
}

// A row may also expect "ok", which message() returns when the query decodes.
struct Rejected {
  const char* query;
  const char* message;
};

TEST(StandardReader, RejectsEventQueryFaultsWithTheDecoderMessage) {
  // Range is judged digit by digit. In 99999x the fifth digit already passes 32767, so the
  // overflow is reported before the x is seen; 3276 still fits, so in 3276x the x is the fault.
  const Rejected cases[] = {
      {"season=abc", "season: invalid digit found in string"},
      {"season=", "season: cannot parse integer from empty string"},
      {"season", "season: cannot parse integer from empty string"},
      {"season=40000", "season: number too large to fit in target type"},
      {"season=32768", "season: number too large to fit in target type"},
      {"season=-32769", "season: number too small to fit in target type"},
      {"season=-", "season: invalid digit found in string"},
      {"season=+", "season: invalid digit found in string"},
      {"season=+-1", "season: invalid digit found in string"},
      {"season=1+2", "season: invalid digit found in string"},  // "+" is a blank
      {"season=3=4", "season: invalid digit found in string"},  // split on the first "="
      {"season=1.5", "season: invalid digit found in string"},
      {"season=99999x", "season: number too large to fit in target type"},  // left to right
      {"season=3276x", "season: invalid digit found in string"},
      {"track=1&track=1", "duplicate field `track`"},
      {"page=-1", "invalid digit found in string"},
      {"page=", "cannot parse integer from empty string"},
      {"limit=18446744073709551616", "number too large to fit in target type"},
      {"last=x", "invalid digit found in string"},
      {"page=1&page=2", "duplicate field `page`"},
      // Own keys are decoded first, in query-string order; paging keys after the whole string.
      {"page=x&season=y", "season: invalid digit found in string"},
      {"page=1&page=2&driver=1&driver=2", "duplicate field `driver`"},
      {"track=q&season=q", "track: invalid digit found in string"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(event_query, c.query), c.message) << c.query;
}

TEST(StandardReader, DecodesEventQuery) {
  // %2B3 decodes to "+3", which parses, whereas a bare + would become a blank. The empty pair in
  // && is skipped, %34%32 is 42, and Season is an unknown key because case counts, so its z does
  // no harm.
  auto r = event_query.decode("season=%2B3&driver=-7&&track=%34%32&page=2&limit=%2B50&last=9&x=y&Season=z",
                              q::Style::standard);
  auto& e = std::get<EventQuery>(r);
  EXPECT_EQ(e.season, 3);
  EXPECT_EQ(e.driver, -7);
  EXPECT_EQ(e.track, 42);
  EXPECT_EQ(e.pagination.page, 2u);
  EXPECT_EQ(e.pagination.limit, 50u);
  EXPECT_EQ(e.pagination.last, 9u);

  auto none = std::get<EventQuery>(event_query.decode("", q::Style::standard));
  EXPECT_FALSE(none.season || none.driver || none.track || none.pagination.last);
  EXPECT_EQ(none.pagination.page, 0u);
  EXPECT_EQ(none.pagination.limit, 100u);

  // The last values that fit; the rejection table holds the next ones, such as 32768 and
  // 18446744073709551616.
  auto edges = std::get<EventQuery>(
      event_query.decode("season=32767&driver=-32768&limit=18446744073709551615", q::Style::standard));
  EXPECT_EQ(edges.season, 32767);
  EXPECT_EQ(edges.driver, -32768);
  EXPECT_EQ(edges.pagination.limit, 18446744073709551615u);
}

TEST(StandardReader, RequiredKeys) {
  // Missing keys are named in the record's order, not the query's: event=1&lap=2 lacks driver, and
  // an empty query is reported for event, the first field.
  const Rejected cases[] = {
      {"", "missing field `event`"},
      {"lap=1&driver=2", "missing field `event`"},
      {"event=1&lap=2", "missing field `driver`"},
      {"event=1&driver=2", "missing field `lap`"},
      {"lap=x&event=1", "lap: invalid digit found in string"},  // a bad value comes before a missing key
      {"event=1&driver=1&lap=1&event=2", "duplicate field `event`"},
      {"event=9223372036854775808&driver=1&lap=1", "event: number too large to fit in target type"},
      {"event=-9223372036854775809&driver=1&lap=1", "event: number too small to fit in target type"},
      {"event=-9223372036854775808&driver=1&lap=1", "ok"},
      {"event=9223372036854775807&driver=-1&lap=%2B1", "ok"},
      {"event=1&driver=1&lap=+1", "lap: invalid digit found in string"},  // a literal "+" is a blank
  };
  for (const auto& c : cases) EXPECT_EQ(message(lap_query, c.query), c.message) << c.query;
  auto lap = std::get<LapQuery>(lap_query.decode("event=9223372036854775807&driver=-1&lap=%2B1", q::Style::standard));
  EXPECT_EQ(lap.event, 9223372036854775807);
  EXPECT_EQ(lap.driver, -1);
  EXPECT_EQ(lap.lap, 1);
}

TEST(FormReader, GathersRepeatedKeysIntoLists) {
  struct Case {
    const char* query;
    std::optional<std::int16_t> id;
    std::vector<std::int16_t> driver;
  };
  // In form style an empty value means nothing given: driver= is an empty list and id= no value,
  // where standard style reports a parse error for season=.
  const Case cases[] = {
      {"driver=3&driver=5", std::nullopt, {3, 5}},
      {"driver=3", std::nullopt, {3}},
      {"driver=3&driver=3", std::nullopt, {3, 3}},
      {"driver=", std::nullopt, {}},
      {"id=", std::nullopt, {}},
      {"", std::nullopt, {}},
      {"driver=3&id=4&driver=-5&other=1", 4, {3, -5}},
  };
  for (const auto& c : cases) {
    auto r = standing_query.decode(c.query, q::Style::form);
    // The text after << is evaluated only when the assertion fails, so std::get<std::string> is
    // not reached while r holds a struct.
    ASSERT_TRUE(std::holds_alternative<StandingQuery>(r)) << c.query << ": " << std::get<std::string>(r);
    EXPECT_EQ(std::get<StandingQuery>(r).id, c.id) << c.query;
    EXPECT_EQ(std::get<StandingQuery>(r).driver, c.driver) << c.query;
  }
}

TEST(FormReader, Rejections) {
  // A lone driver= is an empty list, but next to driver=3 the empty text is a list element and
  // fails to parse.
  const Rejected cases[] = {
      {"id=1&id=2", "duplicate field `id`"},
      {"id=abc", "id: invalid digit found in string"},
      {"driver=3&driver=x", "driver: invalid digit found in string"},
      {"driver=&driver=3", "driver: cannot parse integer from empty string"},
      {"driver=40000", "driver: number too large to fit in target type"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(standing_query, c.query, q::Style::form), c.message) << c.query;
  // The standard reader never reads a list from a repeated key.
  EXPECT_EQ(message(standing_query, "driver=3&driver=5"), "duplicate field `driver`");
}

TEST(QueryPairs, SplitAndDecode) {
  using P = std::vector<std::pair<std::string, std::string>>;
  // Pairs split at the first "=", so f keeps "g=h", and e without one gets an empty value. %zz and
  // %4 are no complete escapes and stay as written.
  EXPECT_EQ(q::pairs("a+b=c%20d&&e&f=g=h&%zz=%4"), (P{{"a b", "c d"}, {"e", ""}, {"f", "g=h"}, {"%zz", "%4"}}));
  // The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(q::pairs("n=J%C3%BCrgen&x=%FF"), (P{{"n", "J\xC3\xBCrgen"}, {"x", "\xEF\xBF\xBD"}}));
  // One U+FFFD for each longest start of a sequence: the cut "\xE2\x82" is one, "\xF0\x9F\x8F" too.
  EXPECT_EQ(q::pairs("x=%E2%82z&y=%F0%9F%8F"), (P{{"x", "\xEF\xBF\xBDz"}, {"y", "\xEF\xBF\xBD"}}));
  EXPECT_EQ(q::pairs(""), P{});
}

// With event given, driver is the next required field of the record, so it is the one named
// although lap is missing too.
TEST(QueryRejection, IsPlainText400) {
  auto r = q::read(lap_query, "event=1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().result(), http::status::bad_request);
  EXPECT_EQ(r.error()[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(r.error().body().view(), "Failed to deserialize query string: missing field `driver`");
  auto ok = q::read_form(standing_query, "driver=1&driver=2");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->driver, (std::vector<std::int16_t>{1, 2}));
}

TEST(PathParam, DecodesTextAndNumbers) {
  // In a path "+" is an ordinary character, unlike in a query, where it is a blank.
  EXPECT_EQ(*http::parse_path_param<std::string>("driver", "a b+c"), "a b+c");
  EXPECT_EQ(*http::parse_path_param<std::int16_t>("driver", "-12"), -12);
  EXPECT_EQ(*http::parse_path_param<std::int64_t>("driver", "9223372036854775807"), 9223372036854775807);
  // The flag picks the target type: the invalid UTF-8 byte is tried as text, the other values as
  // 16-bit numbers.
  const std::pair<bool, const char*> bad[] = {
      {false, "\xFF"}, {true, "abc"}, {true, "40000"}, {true, ""}, {true, "1.0"}};
  for (auto [number, value] : bad) {
    auto r = number ? http::parse_path_param<std::int16_t>("driver", value).error()
                    : http::parse_path_param<std::string>("driver", value).error();
    EXPECT_EQ(r.result(), http::status::bad_request) << value;
    // "Invalid URL: " is 13 characters long; the detail after it is left open.
    EXPECT_EQ(r.body().view().substr(0, 13), "Invalid URL: ") << value;
    EXPECT_EQ(r[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  }
}

}  // namespace
