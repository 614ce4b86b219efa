// The reader's syntax errors: for malformed JSON text, the first problem's message, the path
// of the member or element it lies in, and its position (line, and the byte in that line
// where the problem was found).

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace {

// One malformed text with its expected report. The name goes only into the failure output, so it
// tells apart cases whose messages are alike.
struct Case {
  std::string name;
  std::string text;
  std::string detail;  // json::error::detail() of the first error
};

// Runs every case through a fresh reader, so no error or position carries over from one text to
// the next. The checks are EXPECT rather than ASSERT, so one wrong case does not hide those after
// it.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    json::reader r(c.text);
    // The short circuit matters: finish() is asked only once skip() has accepted a whole value.
    // Text left after a complete value can therefore fail only in the second step.
    const bool ok = r.skip() && r.finish();
    EXPECT_FALSE(ok) << c.name << "\n  text: " << c.text;
    // The flag is checked apart from the text, so an error of another kind with the same wording
    // would not pass.
    EXPECT_TRUE(r.error().syntax) << c.name << "\n  text: " << c.text;
    EXPECT_EQ(r.error().detail(), c.detail) << c.name << "\n  text: " << c.text;
  }
}

// The path follows how far the reader got. A list index is the number of elements already read:
// "[1,2" cut short reports [2], and "[1," reports [1]. A member's name joins the path once it has
// been read, so a bad byte inside a name is reported without it. Between the members of a nested
// object the path ends in "?", while between those of the outermost object there is no path at
// all.
TEST(Reader, SyntaxMessagesAndPositions) {
  // A complete object of 64 bytes, used by the two cases with text after the value. With " x"
  // added the stray byte is the 66th, and with "{}" it is the 65th.
  const std::string posted = R"({"time":1700000000000,"event_type":"ui.reset","event_data":null})";
  // Columns count from 1 and name the offending byte, but at the end of the text they give the
  // last byte read, hence column 0 for empty text. Some problems show only later: invalid UTF-8 is
  // reported at the closing quote, so {"a":"\xff"} gives column 8 although the bad byte is the
  // 7th. A bad surrogate is reported at the last hex digit of the escape that settles it, and a
  // number out of range at its last digit. A newline starts the column again.
  check({
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"object cut after a value", R"({"time":1)", "EOF while parsing an object at line 1 column 9"},
      {"object cut after a comma", R"({"time":1,)", "EOF while parsing a value at line 1 column 10"},
      {"object cut after a name", R"({"time")", "time: EOF while parsing an object at line 1 column 7"},
      {"trailing comma in object", R"({"time":1,})", "trailing comma at line 1 column 11"},
      {"missing colon", R"({"time" 1})", "time: expected `:` at line 1 column 9"},
      {"missing comma", R"({"time":1 "a":2})", "expected `,` or `}` at line 1 column 11"},
      {"name not a string", R"({1:2})", "key must be a string at line 1 column 2"},
      {"comma first in object", R"({,})", "key must be a string at line 1 column 2"},
      {"list without comma", R"({"event_data":[1 2]})", "event_data[1]: expected `,` or `]` at line 1 column 18"},
      {"trailing comma in list", R"({"event_data":[1,2,]})", "event_data[2]: trailing comma at line 1 column 20"},
      {"list cut", R"({"event_data":[1,2)", "event_data[2]: EOF while parsing a list at line 1 column 18"},
      {"list cut after comma", R"({"event_data":[1,)", "event_data[1]: EOF while parsing a value at line 1 column 17"},
      {"comma first in list", R"({"event_data":[,1]})", "event_data[0]: expected value at line 1 column 16"},
      {"string cut deep inside", R"({"event_data":{"driver_data":{"name":"Ann)",
       "event_data.driver_data.name: EOF while parsing a string at line 1 column 41"},
      {"nested object cut between members", R"({"event_data":{"a":1,)",
       "event_data.?: EOF while parsing a value at line 1 column 21"},
      {"nested object cut after a member", R"({"event_data":{"a":1)",
       "event_data.?: EOF while parsing an object at line 1 column 20"},
      {"bare word", R"({"a":x})", "a: expected value at line 1 column 6"},
      {"misspelt literal", R"({"a":nul})", "a: expected ident at line 1 column 9"},
      {"cut literal", R"({"a":tru)", "a: EOF while parsing a value at line 1 column 8"},
      {"invalid escape", R"({"a":"\x"})", "a: invalid escape at line 1 column 8"},
      {"escape cut", R"({"a":"\)", "a: EOF while parsing a string at line 1 column 7"},
      {"bad hex digit", R"({"a":"\u12"})", "a: invalid escape at line 1 column 11"},
      {"hex escape cut", R"({"a":"\u12)", "a: EOF while parsing a string at line 1 column 10"},
      {"lone trailing surrogate", R"({"a":"\uDC00"})", "a: lone leading surrogate in hex escape at line 1 column 12"},
      {"leading surrogate then other escape", R"({"a":"\uD800\u0041"})",
       "a: lone leading surrogate in hex escape at line 1 column 18"},
      {"leading surrogate alone", R"({"a":"\uD800"})", "a: unexpected end of hex escape at line 1 column 13"},
      {"leading surrogate then plain escape", R"({"a":"\uD800\n"})",
       "a: unexpected end of hex escape at line 1 column 14"},
      {"raw control character", "{\"a\":\"x\ty\"}",
       "a: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"invalid utf-8", "{\"a\":\"\xff\"}", "a: invalid unicode code point at line 1 column 8"},
      {"encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}", "a: invalid unicode code point at line 1 column 10"},
      {"invalid utf-8 in a member name", "{\"\xc3\":1}", "invalid unicode code point at line 1 column 4"},
      {"leading zero", R"({"a":01})", "a: invalid number at line 1 column 7"},
      {"minus alone", R"({"a":-})", "a: invalid number at line 1 column 7"},
      {"no digit after point", R"({"a":1.})", "a: invalid number at line 1 column 8"},
      {"no digit in exponent", R"({"a":1e})", "a: invalid number at line 1 column 8"},
      {"number cut in exponent", R"({"a":1e+)", "a: EOF while parsing a value at line 1 column 8"},
      {"plus sign", R"({"a":+1})", "a: expected value at line 1 column 6"},
      {"number too large for a double", R"({"a":1e999})", "a: number out of range at line 1 column 10"},
      {"trailing characters", posted + " x", "trailing characters at line 1 column 66"},
      {"second value", posted + "{}", "trailing characters at line 1 column 65"},
      {"comment", "{\"time\":1 // now\n}", "expected `,` or `}` at line 1 column 11"},
      {"line counting", "{\n  \"time\": 1,\n  \"event_type\": \"ui.reset\"\n  x}",
       "expected `,` or `}` at line 4 column 3"},
      {"line counting inside a member", "{\"time\":1,\n\"event_data\":{\n\"driver_data\":[1,\n2,\n]}}",
       "event_data.driver_data[2]: trailing comma at line 5 column 1"},
  });
}

}  // namespace
