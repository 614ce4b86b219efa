/*
 * Pins the exact bytes that the JSON writer produces, since each expectation compares text and not
 * parsed values. The first tests drive json::writer directly through chained calls that append to
 * a string, covering escapes, integers, containers, prepared keys and doubles. The later ones pass
 * whole structs to json::to_string, which finds their members through a Boost.Describe listing or
 * a json_record function. Row, Status, Page and RowWithExtras exist only to give those tests every
 * kind of member they need.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "json/json.hpp"

namespace {

using namespace std::string_literals;

TEST(Writer, EscapesStrings) {
  struct Case {
    // Held as std::string so that a NUL can sit inside the text. The literal with \0 needs its s
    // suffix, because a conversion from a plain char pointer would stop at the NUL.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\r\t\b\f", R"("line\nfeed\r\t\b\f")"},
      {"nul\0inside"s, R"("nul\u0000inside")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"/slash", R"("/slash")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8F\x81", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8F\x81\""},
      // Invalid UTF-8 (a lone continuation byte, a truncated sequence, an encoded
      // surrogate) is replaced so that the output stays valid JSON.
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::writer(out).value(c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// The extremes show that no value takes a detour: the 64-bit limits lie beyond what a double holds
// exactly, and the 8-bit types must come out as numbers, not as characters.
TEST(Writer, IntegersOfEveryWidthAreExact) {
  std::string out;
  json::writer w(out);
  w.begin_array()
      .value(std::int8_t{-128})
      .value(std::int16_t{-32768})
      .value(std::int32_t{std::numeric_limits<std::int32_t>::min()})
      .value(std::numeric_limits<std::int64_t>::min())
      .value(std::numeric_limits<std::int64_t>::max())
      .value(std::numeric_limits<std::uint64_t>::max())
      .value(std::uint8_t{255})
      .end_array();
  EXPECT_EQ(out,
            "[-128,-32768,-2147483648,-9223372036854775808,9223372036854775807,"
            "18446744073709551615,255]");
}

// The calls never mention a comma, so the writer has to place them itself, also after an empty
// container and around raw text. An empty optional still writes its key, with null as the value.
TEST(Writer, CompactObjectsArraysOptionalsAndRaw) {
  std::string out;
  json::writer w(out);
  w.begin_object()
      .key("a")
      .value(true)
      .key("b")
      .begin_array()
      .end_array()
      .key("c")
      .begin_object()
      .end_object()
      .key("d")
      .value(std::optional<int>{})
      .key("e")
      .value(std::optional<int>{7})
      .key("f")
      .raw(R"({"x":[1,2]})")
      .key("g")
      .begin_array()
      .raw("1")
      .null()
      .value("s")
      .end_array()
      .end_object();
  EXPECT_EQ(out, R"({"a":true,"b":[],"c":{},"d":null,"e":7,"f":{"x":[1,2]},"g":[1,null,"s"]})");
}

// A key quoted beforehand must give the same bytes as one quoted on the spot, including the commas
// between members. The middle key needs both an escaped quote and a replaced byte, and the last
// one is empty.
TEST(Writer, WrittenKeysMatchKeys) {
  std::string by_key, by_written;
  json::writer a(by_key), b(by_written);
  a.begin_object().key("id").value(1).key("n\"\xff").begin_array().end_array().key("").null().end_object();
  b.begin_object()
      .written_key(json::quoted_key("id"))
      .value(1)
      .written_key(json::quoted_key("n\"\xff"))
      .begin_array()
      .end_array()
      .written_key(json::quoted_key(""))
      .null()
      .end_object();
  EXPECT_EQ(by_written, by_key);
  // Comparing with fixed text as well catches a mistake that both ways of writing a key share.
  EXPECT_EQ(by_written, "{\"id\":1,\"n\\\"\xEF\xBF\xBD\":[],\"\":null}");
}

// Whole numbers keep ".0", so they still read as doubles. The cases on either side of each switch
// to exponent form fix its place: 1e15 is written out and 1e16 is not, 0.00001 is written out and
// 0.000001 becomes 1e-6. Negative zero keeps its sign.
TEST(Writer, DoublesShortestRoundTrip) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {1.5, "1.5"},
      {5.0, "5.0"},
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {123.456, "123.456"},
      {1e300, "1e300"},
      {-2.5e-300, "-2.5e-300"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
  };
  for (const auto& c : cases) {
    char buf[32];
    // The returned value marks where the text in buf ends, so no terminating zero is relied on.
    EXPECT_EQ(std::string(buf, json::format_double(c.in, buf)), c.out);
  }
  // JSON has no infinity, so null stands in for it and the array goes on as usual.
  std::string out;
  json::writer(out).begin_array().value(std::numeric_limits<double>::infinity()).value(0.5).end_array();
  EXPECT_EQ(out, "[null,0.5]");
}

struct Row {
  std::int16_t id;
  std::string name;
  std::optional<std::string> name_short;
  std::optional<std::vector<std::int16_t>> driver_ids;
  std::vector<std::int32_t> sector_times;
};
// This list, not the struct, decides which members are written and in what order, so a new field
// has to be added here too.
BOOST_DESCRIBE_STRUCT(Row, (), (id, name, name_short, driver_ids, sector_times))

enum class Status { ended, prepare_for_start };
// The strings come without their enumerators and are matched by position, so they must follow the
// order of the enum.
constexpr auto json_enum(const Status*) { return json::enumeration<Status>("ended", "prepare_for_start"); }

struct Page {
  std::uint64_t page;
  std::uint64_t limit;
  std::optional<std::uint64_t> last;
  Status status;
  std::map<std::string, std::string> extra;
};
// The pointer parameter is unnamed and serves only to select this overload by type. With
// decimal_text the number 20 is written as "20" in quotes, yet an empty optional is still a bare
// null.
constexpr auto json_record(const Page*) {
  return json::record<Page>("Page", json::member_as<json::decimal_text>("page", &Page::page),
                            json::member_as<json::decimal_text>("limit", &Page::limit),
                            json::member_as<json::decimal_text>("last", &Page::last),
                            json::member("status", &Page::status), json::member("extra", &Page::extra));
}

// A row embedded flat into a larger answer, its members in place.
struct RowWithExtras {
  Row row;
  std::vector<std::int64_t> events;
};
// Row has no json_record of its own, so this also covers flattening a type known through
// Boost.Describe. Its members come first because flatten is listed first.
constexpr auto json_record(const RowWithExtras*) {
  return json::record<RowWithExtras>("RowWithExtras", json::flatten(&RowWithExtras::row),
                                     json::member("events", &RowWithExtras::events));
}

TEST(Writer, FlattenedRecordMembersInPlace) {
  RowWithExtras v{{1, "T", "t", std::nullopt, {}}, {5, -6}};
  EXPECT_EQ(json::to_string(v),
            R"({"id":1,"name":"T","name_short":"t","driver_ids":null,"sector_times":[],"events":[5,-6]})");
}

// An empty optional and an empty vector must stay distinct: driver_ids is first [] and, after the
// reset, null.
TEST(Writer, DescribedTypesInDeclaredOrder) {
  Row row{-32768, "Quote \" me", std::nullopt, std::vector<std::int16_t>{}, {1, -2}};
  EXPECT_EQ(json::to_string(row),
            R"({"id":-32768,"name":"Quote \" me","name_short":null,"driver_ids":[],"sector_times":[1,-2]})");
  row.driver_ids.reset();
  EXPECT_EQ(json::to_string(row),
            R"({"id":-32768,"name":"Quote \" me","name_short":null,"driver_ids":null,"sector_times":[1,-2]})");

  // The map is filled with "b" before "a", but std::map iterates in key order, so "a" is written
  // first.
  Page page{2, 20, 4, Status::prepare_for_start, {{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(json::to_string(page),
            R"({"page":"2","limit":"20","last":"4","status":"prepare_for_start","extra":{"a":"1","b":"2"}})");
  page.last.reset();
  // The first 35 characters end within the null of "last", which is enough to tell a bare null
  // from a quoted string.
  EXPECT_EQ(json::to_string(page).substr(0, 35), R"({"page":"2","limit":"20","last":nul)");
}

}  // namespace
