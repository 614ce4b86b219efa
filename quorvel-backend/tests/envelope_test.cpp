// The intake's answers to posted bodies: the real envelope and payload records
// (api/events/envelope.hpp) decoded from the body, and the answer built the way the
// endpoint builds it (400 for malformed JSON, 422 for JSON that does not fit).

#include "api/events/envelope.hpp"

#include <json/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using api::events::Envelope;

// What the endpoint would send back: an HTTP status and a text. The body stays empty for 200,
// which check() relies on when it compares an accepted case with an empty expectation.
struct answer {
  int status;
  std::string body;
};

// Decodes the body and turns the outcome into an answer. The error's syntax flag alone picks the
// status: set means the text is not JSON (400), clear means it is JSON that does not fit the
// records (422). The decoded value is dropped, so tests that look at values call json::decode
// themselves.
answer post(std::string_view body) {
  auto r = json::decode<Envelope>(body);
  if (r) return {200, ""};
  const json::error& e = r.error();
  if (e.syntax) return {400, "Failed to parse the request body as JSON: " + e.detail()};
  return {422, "Failed to deserialize the JSON body into the target type: " + e.detail()};
}

// A complete, valid lap payload that many tests edit by text replacement. The searched pieces must
// occur here byte for byte, including member order and the commas between members, so a change to
// this text can break cases far below. It has no spaces and no line breaks, which keeps every body
// built from it on one line, as "@END" needs.
const std::string lap = R"({"controller_id":"c1","lap":3,"laptime":"1:02.345","laptime_raw":62345,)"
                        R"("sector_1_raw":20000,"sector_2_raw":21000,"sector_3_raw":21345,)"
                        R"("driver_data":{"id":7,"name":"Ann","name_short":"ANN","start_no":7,)"
                        R"("start_no_color_background":"#fff","start_no_color_text":"#000",)"
                        R"("start_no_color_border":"#f00","start_no_text_style":"normal"},)"
                        R"("car_data":{"id":3,"name":"Car","scale":"1:32","speed":100,"brakes":50,"fuel":90}})";

// Wraps a payload in an otherwise valid envelope. The data is pasted in as it stands, so it must
// already be JSON text: a string value has to bring its own quotes. The tag is put between quotes
// without escaping. The tag comes before the content here; bodies with the other order are written
// out by hand.
std::string envelope(std::string_view tag, std::string_view data) {
  return R"({"time":1700000000000,"event_type":")" + std::string(tag) + R"(","event_data":)" + std::string(data) + "}";
}

// Replaces the first occurrence only. A search text that is not found is recorded as a failure and
// the text comes back unchanged; without that expectation, a case that should be accepted would
// pass while testing nothing. The second test of the position is still needed because EXPECT_NE
// does not stop the function, and replace() at npos would throw.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The usual way to build a lap case: one edit to the valid payload, so that whatever the answer
// complains about comes from that edit.
std::string lap_with(std::string_view from, std::string_view to) {
  return envelope("ui.lap_update", replaced(lap, from, to));
}

std::string track(std::string_view data) { return envelope("util.set_active_track", data); }

// The tail of the "unknown variant" message, which names the tags in a fixed order. The order
// agrees with the variant indices tested below: ui.lap_update is 0, the tags from
// ui.remove_car_from_session to ui.sector_for_car are 5 to 19, and ui.reset is 16.
const char* const all_tags =
    "one of `ui.lap_update`, `event.start`, `event.end`, `util.set_active_track`, "
    "`event.change_status`, `ui.remove_car_from_session`, `events.weather_change`, "
    "`events.weather_update`, `race.vcs_deployed`, `race.vcs_retracted`, "
    "`race.penalty_update`, `race.damage_update`, `util.fuel_update`, `events.tire_change`, "
    "`events.pit.enter`, `events.pit.leave`, `ui.reset`, `cu.send_esc_command`, "
    "`cu.send_start_command`, `ui.sector_for_car`";

// One row of a table test. The name serves only to identify the row in a failure; for status 200
// the detail is left empty.
struct Case {
  std::string name;
  std::string body;
  int status;
  // Detail after the answer's fixed prefix; "@END" stands for the position of the closing
  // brace of a one-line body ("at line 1 column <length>").
  std::string detail;
};

// Posts each body and compares status and full text. It uses EXPECT rather than ASSERT, so one
// wrong row does not hide the rows after it.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    answer a = post(c.body);
    std::string detail = c.detail;
    if (auto at = detail.find("@END"); at != std::string::npos)
      detail.replace(at, 4, "at line 1 column " + std::to_string(c.body.size()));
    // Stays empty unless the status is 400 or 422, which is exactly what post() returns for an
    // accepted body.
    std::string expected;
    // The two prefixes repeat those in post() and must be changed together with them.
    if (c.status == 400) expected = "Failed to parse the request body as JSON: " + detail;
    if (c.status == 422) expected = "Failed to deserialize the JSON body into the target type: " + detail;
    EXPECT_EQ(a.status, c.status) << c.name << "\n  body: " << c.body << "\n  got: " << a.body;
    EXPECT_EQ(a.body, expected) << c.name << "\n  body: " << c.body;
  }
}

// The reader's own syntax messages and positions are libs/json's tests; here, that syntax
// comes before every problem of the tag or payload: the whole object is read first.
TEST(Intake, SyntaxComesBeforeTagAndPayload) {
  // The tag "bogus" alone would give 422. The stray brace inside x is the 37th byte, after the 35
  // bytes up to the colon and the opening bracket, and it wins with 400 although it comes later in
  // the body.
  check({
      {"syntax after a bad tag", R"({"time":1,"event_type":"bogus","x":[}]})", 400,
       "x[0]: expected value at line 1 column 37"},
  });
}

TEST(Intake, WhitespaceAndMemberOrder) {
  // The first row has bytes after the closing brace, line breaks among them. The last row also
  // leaves out event_data, which ui.reset does not need.
  check({
      {"trailing whitespace", envelope("ui.reset", "null") + " \n\t\r\n", 200, ""},
      {"leading whitespace", " \n" + envelope("ui.reset", "null"), 200, ""},
      {"spaces everywhere", "{ \"time\" : 1 , \"event_type\" : \"ui.reset\" }", 200, ""},
  });

  // The reference value: the same payload in the usual member order, against which each reordered
  // body is compared.
  auto usual = json::decode<Envelope>(envelope("ui.lap_update", lap));
  ASSERT_TRUE(usual) << usual.error().detail();
  // In the first and third bodies the content comes before the tag, so the decoder has to keep it
  // until it knows which record to decode it into. The third also carries "Time" with a string
  // value: names are case-sensitive, so it is an ignored extra member and not a wrong time.
  const std::string orders[] = {
      R"({"event_data":)" + lap + R"(,"event_type":"ui.lap_update","time":1700000000000})",
      R"({"event_type":"ui.lap_update","time":1700000000000,"event_data":)" + lap + "}",
      R"({"source":{"a":[1,{"b":null}]},"Time":"x","event_data":)" + lap +
          R"(,"time":1700000000000,"event_type":"ui.lap_update","extra":[true,false,-1.5e3]})",
  };
  for (const auto& body : orders) {
    auto r = json::decode<Envelope>(body);
    ASSERT_TRUE(r) << body << "\n" << r.error().detail();
    EXPECT_EQ(r->time, 1700000000000);
    // std::get throws if the tag led to another alternative, so this tests the dispatch as well as
    // the fields.
    EXPECT_EQ(std::get<api::events::LapUpdate>(r->event), std::get<api::events::LapUpdate>(usual->event));
  }
}

// Problems with the value of time carry the path "time: " and the position of that value, unlike
// those of the tag and payload, which are reported at the end of the object. Missing and duplicate
// time are reported without a path.
TEST(Intake, TimeMember) {
  // Columns depend on the kind of value. A scalar is reported at its last byte: in {"time":"abc"}
  // the name and colon take 8 bytes and the string 5, giving 13. A list or object is reported just
  // before its opening bracket, hence 8. A duplicate is reported just before the colon, hence 17
  // instead of 16 with a space there. Integers up to the u64 maximum are "invalid value" when too
  // large; beyond that, or below the i64 minimum, the number is read as floating point and becomes
  // "invalid type".
  check({
      {"time as string", R"({"time":"abc"})", 422,
       "time: invalid type: string \"abc\", expected i64 at line 1 column 13"},
      {"string KIND escaping", R"({"time":"q\"b\\t\tn\nr\r"})", 422,
       R"(time: invalid type: string "q\"b\\t\tn\nr\r", expected i64 at line 1 column 25)"},
      {"time as fraction", R"({"time":1.5})", 422,
       "time: invalid type: floating point `1.5`, expected i64 at line 1 column 11"},
      {"time as exponent", R"({"time":1e2})", 422,
       "time: invalid type: floating point `100.0`, expected i64 at line 1 column 11"},
      {"time minus zero", R"({"time":-0})", 422,
       "time: invalid type: floating point `-0.0`, expected i64 at line 1 column 10"},
      {"time just above i64", R"({"time":9223372036854775808})", 422,
       "time: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {"time just below i64", R"({"time":-9223372036854775809})", 422,
       "time: invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 "
       "column 28"},
      {"time beyond u64", R"({"time":18446744073709551616})", 422,
       "time: invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 "
       "column 28"},
      {"time null", R"({"time":null})", 422, "time: invalid type: null, expected i64 at line 1 column 12"},
      {"time boolean", R"({"time":true})", 422, "time: invalid type: boolean `true`, expected i64 at line 1 column 12"},
      {"time list", R"({"time":[1]})", 422, "time: invalid type: sequence, expected i64 at line 1 column 8"},
      {"time object", R"({"time": {}})", 422, "time: invalid type: map, expected i64 at line 1 column 9"},
      {"time given twice", R"({"time":1,"time":1})", 422, "duplicate field `time` at line 1 column 16"},
      {"time given twice, space before colon", R"({"time":1,"time" :1})", 422,
       "duplicate field `time` at line 1 column 17"},
      {"empty object", "{}", 422, "missing field `time` at line 1 column 2"},
      {"Time is not time", R"({"Time":1,"event_type":"ui.reset"})", 422, "missing field `time` @END"},
      {"missing time on a later line", "{\n\"event_type\":\"ui.reset\"\n  }", 422,
       "missing field `time` at line 3 column 3"},
      {"time problem before tag problem", R"({"time":"x","event_type":"bogus"})", 422,
       "time: invalid type: string \"x\", expected i64 at line 1 column 11"},
      {"time min", R"({"time":-9223372036854775808,"event_type":"ui.reset"})", 200, ""},
      {"time max", R"({"time":9223372036854775807,"event_type":"ui.reset"})", 200, ""},
      {"time -1", R"({"time":-1,"event_type":"ui.reset"})", 200, ""},
      {"time 0", R"({"time":0,"event_type":"ui.reset"})", 200, ""},
  });
  // The smallest time, this time after the tag, to show that the exact value survives and not only
  // that the body is accepted.
  auto r = json::decode<Envelope>(R"({"event_type":"ui.reset","time":-9223372036854775808})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->time, INT64_MIN);
  // ui.reset is the 17th tag in all_tags, so its zero-based index is 16.
  EXPECT_EQ(r->event.index(), 16u);
}

TEST(Intake, BodyThatIsNotAnObject) {
  // A list is refused at its opening bracket, with the column of the byte before it: 0 for "[1,2]"
  // and 2 after two spaces. The second row never closes its list and still gets 422, since the
  // type is refused before the rest is read. "nope" starts like null and fails at its second
  // letter, which makes it a syntax error.
  check({
      {"array", "[1,2]", 422, "invalid type: sequence, expected struct Wrapper at line 1 column 0"},
      {"indented array", "  [", 422, "invalid type: sequence, expected struct Wrapper at line 1 column 2"},
      {"string", R"("abc")", 422, "invalid type: string \"abc\", expected struct Wrapper at line 1 column 5"},
      {"number", "12", 422, "invalid type: integer `12`, expected struct Wrapper at line 1 column 2"},
      {"null", "null", 422, "invalid type: null, expected struct Wrapper at line 1 column 4"},
      {"bare word", "nope", 400, "expected ident at line 1 column 2"},
  });
}

TEST(Intake, TagAndContent) {
  // The start of an object with a valid time and a trailing comma. Each row adds the remaining
  // members and the closing brace.
  const std::string t = R"({"time":1,)";
  // The order of members decides which problem is reported. Content that follows a known tag is
  // decoded at once, so a null lap payload is reported before the duplicate after it; content
  // before the tag is only held, so there the duplicate comes first. A tag may also be an object
  // with a single member whose value is null or {}. Content is stricter: for a unit tag it may be
  // absent or null, but {} is refused.
  check({
      {"no tag, no content", R"({"time":1})", 422, "missing field `event_type` @END"},
      {"content without tag", t + R"("event_data":{}})", 422, "missing field `event_type` @END"},
      {"payload tag without content", t + R"("event_type":"ui.lap_update"})", 422, "missing field `event_data` @END"},
      {"result tag without content", t + R"("event_type":"event.end"})", 422, "missing field `event_data` @END"},
      {"tag twice", t + R"("event_type":"ui.reset","event_type":"ui.reset"})", 422,
       "duplicate field `event_type` @END"},
      {"content twice before tag", t + R"("event_data":null,"event_data":null,"event_type":"ui.reset"})", 422,
       "duplicate field `event_data` @END"},
      {"content twice after tag", t + R"("event_type":"ui.reset","event_data":null,"event_data":null})", 422,
       "duplicate field `event_data` @END"},
      {"tag again after content", t + R"("event_type":"ui.reset","event_data":null,"event_type":"x"})", 422,
       "duplicate field `event_type` @END"},
      {"tag again after held content", t + R"("event_data":null,"event_type":"ui.reset","event_type":"ui.reset"})", 422,
       "duplicate field `event_type` @END"},
      {"first content decoded before the duplicate",
       t + R"("event_type":"ui.lap_update","event_data":null,"event_data":)" + lap + "}", 422,
       "invalid type: null, expected struct LapUpdate @END"},
      {"valid content then duplicate",
       t + R"("event_type":"ui.lap_update","event_data":)" + lap + R"(,"event_data":null})", 422,
       "duplicate field `event_data` @END"},
      {"unlisted tag", t + R"("event_type":"UI.RESET"})", 422,
       std::string("unknown variant `UI.RESET`, expected ") + all_tags + " @END"},
      {"tag as number", t + R"("event_type":16})", 422, "invalid type: integer `16`, expected string or map @END"},
      {"tag as list", t + R"("event_type":["ui.reset"]})", 422, "invalid type: sequence, expected string or map @END"},
      {"tag in object form with null", t + R"("event_type":{"ui.reset":null}})", 200, ""},
      {"tag in object form with {}", t + R"("event_type":{"ui.reset":{ }}})", 200, ""},
      {"tag in object form with content",
       t + R"("event_type":{"util.set_active_track":null},"event_data":{"id":1,"name":"T"}})", 200, ""},
      {"tag object without member", t + R"("event_type":{}})", 422,
       "invalid value: map, expected map with a single key @END"},
      {"tag object with two members", t + R"("event_type":{"ui.reset":null,"ui.reset":null}})", 422,
       "invalid value: map, expected map with a single key @END"},
      {"tag object with a value", t + R"("event_type":{"ui.reset":1}})", 422,
       "invalid type: integer `1`, expected unit @END"},
      {"tag object with an unlisted name", t + R"("event_type":{"reset":null}})", 422,
       std::string("unknown variant `reset`, expected ") + all_tags + " @END"},
      {"unit tag with null content", t + R"("event_type":"ui.reset","event_data":null})", 200, ""},
      {"unit tag with {} content", t + R"("event_type":"ui.reset","event_data":{}})", 422,
       "invalid type: map, expected unit variant EventType::UiReset @END"},
      {"unit tag with 0 content", t + R"("event_type":"ui.reset","event_data":0})", 422,
       "invalid type: integer `0`, expected unit variant EventType::UiReset @END"},
      {"unit tag with content first", t + R"("event_data":"x","event_type":"race.vcs_deployed"})", 422,
       "invalid type: string \"x\", expected unit variant EventType::RaceVscDeployed @END"},
      {"payload tag with null content", envelope("ui.lap_update", "null"), 422,
       "invalid type: null, expected struct LapUpdate @END"},
      {"other members ignored",
       t + R"("source":{"deep":[[[]]]},"event_data":null,"Event_type":1,"event_type":"ui.reset"})", 200, ""},
  });

  // Every unit tag is accepted without content, and dispatches to its own index.
  std::size_t index = 5;
  // The tags stand in the order of their variant indices, and the counter starts at 5 because the
  // five tags before them carry payloads. The last one, ui.sector_for_car, must therefore land on
  // 19. A new tag in the middle shifts all that follow.
  for (const char* tag : {"ui.remove_car_from_session", "events.weather_change", "events.weather_update",
                          "race.vcs_deployed", "race.vcs_retracted", "race.penalty_update", "race.damage_update",
                          "util.fuel_update", "events.tire_change", "events.pit.enter", "events.pit.leave", "ui.reset",
                          "cu.send_esc_command", "cu.send_start_command", "ui.sector_for_car"}) {
    auto r = json::decode<Envelope>(t + R"("event_type":")" + tag + R"("})");
    // ASSERT leaves the test at the first refused tag, so the counter cannot fall out of step and
    // the index below is not read from a failed result.
    ASSERT_TRUE(r) << tag;
    EXPECT_EQ(r->event.index(), index++) << tag;
  }
}

TEST(Intake, NestingLimit) {
  // Builds an accepted envelope with a chosen number of nested lists in a member the decoder does
  // not use. The limit has to hold there too, since skipped values are still read.
  auto nested = [](std::size_t levels_in_member) {
    return R"({"time":1,"event_type":"ui.reset","x":)" + std::string(levels_in_member, '[') +
           std::string(levels_in_member, ']') + "}";
  };
  // The envelope is the first level.
  EXPECT_EQ(post(nested(126)).status, 200);
  // With the envelope as level 1, 127 lists reach level 128, one more than is accepted.
  std::string deep = nested(127);
  std::string path = "x";
  // The outermost list is at path "x" and each further one adds "[0]". The 127th list, the one
  // refused, is thus at "x" followed by 126 of them.
  for (int i = 0; i < 126; ++i) path += "[0]";
  // The 128th level opens at byte 164 (0-based); the column is just past its bracket.
  check({{"128 levels in an unused member", deep, 400, path + ": recursion limit exceeded at line 1 column 165"}});

  // The same limit reached through objects, and inside event_data instead of an unused member. The
  // tag is a unit tag, but the nesting error comes before any complaint about its content.
  std::string objects = R"({"time":1,"event_type":"ui.reset","event_data":)";
  for (int i = 0; i < 127; ++i) objects += R"({"a":)";
  // No brace is ever closed, so the case also shows that reading stops at the limit and does not
  // run on to the end of the input. Each round adds the five bytes {"a": and the refused brace is
  // the first of the last five, which is column size - 4: here 682 - 4 = 678.
  check({{"128 levels of objects", objects, 400,
          "event_data" +
              [] {
                std::string p;
                // As with the lists, the outermost object is at event_data itself, so the 127th is
                // 126 members deep.
                for (int i = 0; i < 126; ++i) p += ".a";
                return p;
              }() +
              ": recursion limit exceeded at line 1 column " + std::to_string(objects.size() - 4)}});
}

// The payload's problems are reported without a path and at the end of the envelope, whichever
// field or nested record they belong to. An empty driver_data thus says only that `id` is missing.
TEST(Intake, LapPayload) {
  // Limits are tried on both sides: lap is an i16, laptime_raw an i32, speed and fuel are i8. A
  // number written with a fraction or exponent is refused even when its value is whole, as with
  // 5.0, and so is -0. In "driver_data as string" the old object is moved to an unused member "y",
  // which keeps the body valid JSON. Where controller_id and lap are both missing, the first field
  // of the record is named.
  check({
      {"lap min", lap_with(R"("lap":3)", R"("lap":-32768)"), 200, ""},
      {"lap max", lap_with(R"("lap":3)", R"("lap":32767)"), 200, ""},
      {"lap above i16", lap_with(R"("lap":3)", R"("lap":32768)"), 422,
       "invalid value: integer `32768`, expected i16 @END"},
      {"lap below i16", lap_with(R"("lap":3)", R"("lap":-32769)"), 422,
       "invalid value: integer `-32769`, expected i16 @END"},
      {"lap at u64 max", lap_with(R"("lap":3)", R"("lap":18446744073709551615)"), 422,
       "invalid value: integer `18446744073709551615`, expected i16 @END"},
      {"lap fraction", lap_with(R"("lap":3)", R"("lap":1.5)"), 422,
       "invalid type: floating point `1.5`, expected i16 @END"},
      {"lap 5.0", lap_with(R"("lap":3)", R"("lap":5.0)"), 422, "invalid type: floating point `5.0`, expected i16 @END"},
      {"lap -0", lap_with(R"("lap":3)", R"("lap":-0)"), 422, "invalid type: floating point `-0.0`, expected i16 @END"},
      {"lap 1e2", lap_with(R"("lap":3)", R"("lap":1e2)"), 422,
       "invalid type: floating point `100.0`, expected i16 @END"},
      {"lap small fraction", lap_with(R"("lap":3)", R"("lap":1.5e-7)"), 422,
       "invalid type: floating point `1.5e-7`, expected i16 @END"},
      {"lap string", lap_with(R"("lap":3)", R"("lap":"3")"), 422, "invalid type: string \"3\", expected i16 @END"},
      {"laptime_raw above i32", lap_with(R"("laptime_raw":62345)", R"("laptime_raw":2147483648)"), 422,
       "invalid value: integer `2147483648`, expected i32 @END"},
      {"laptime_raw i32 extremes",
       lap_with(R"("laptime_raw":62345,"sector_1_raw":20000)",
                R"("laptime_raw":-2147483648,"sector_1_raw":2147483647)"),
       200, ""},
      {"speed 127", lap_with(R"("speed":100)", R"("speed":127)"), 200, ""},
      {"speed 128", lap_with(R"("speed":100)", R"("speed":128)"), 422,
       "invalid value: integer `128`, expected i8 @END"},
      {"fuel -129", lap_with(R"("fuel":90)", R"("fuel":-129)"), 422, "invalid value: integer `-129`, expected i8 @END"},
      {"laptime as number", lap_with(R"("laptime":"1:02.345")", R"("laptime":62)"), 422,
       "invalid type: integer `62`, expected a string @END"},
      {"text as null", lap_with(R"("laptime":"1:02.345")", R"("laptime":null)"), 422,
       "invalid type: null, expected a string @END"},
      {"no driver_data",
       lap_with(
           R"("driver_data":{"id":7,"name":"Ann","name_short":"ANN","start_no":7,"start_no_color_background":"#fff","start_no_color_text":"#000","start_no_color_border":"#f00","start_no_text_style":"normal"},)",
           ""),
       422, "missing field `driver_data` @END"},
      {"empty driver_data",
       lap_with(
           R"({"id":7,"name":"Ann","name_short":"ANN","start_no":7,"start_no_color_background":"#fff","start_no_color_text":"#000","start_no_color_border":"#f00","start_no_text_style":"normal"})",
           "{}"),
       422, "missing field `id` @END"},
      {"driver_data as string", lap_with(R"("driver_data":{)", R"("driver_data":"x","y":{)"), 422,
       "invalid type: string \"x\", expected struct DriverInfo @END"},
      {"first missing in table order", lap_with(R"("controller_id":"c1","lap":3,)", ""), 422,
       "missing field `controller_id` @END"},
      {"lap twice", lap_with(R"("lap":3)", R"("lap":3,"lap":3)"), 422, "duplicate field `lap` @END"},
      {"duplicate checked before its value", lap_with(R"("lap":3)", R"("lap":3,"lap":"x")"), 422,
       "duplicate field `lap` @END"},
      {"extra member holding a list", lap_with(R"("lap":3)", R"("lap":3,"extra":[1,{"a":[]}])"), 200, ""},
      {"text style Normal", lap_with(R"("start_no_text_style":"normal")", R"("start_no_text_style":"Normal")"), 422,
       "unknown variant `Normal`, expected `normal` @END"},
      {"text style as object",
       lap_with(R"("start_no_text_style":"normal")", R"("start_no_text_style":{"normal":null})"), 200, ""},
      {"scale other than 1:32", lap_with(R"("scale":"1:32")", R"("scale":"1:24")"), 422,
       "unknown variant `1:24`, expected `1:32` @END"},
      {"scale as number", lap_with(R"("scale":"1:32")", R"("scale":0)"), 422,
       "invalid type: integer `0`, expected string or map @END"},
  });
}

TEST(Intake, LapValues) {
  auto r = json::decode<Envelope>(envelope("ui.lap_update", lap));
  ASSERT_TRUE(r) << r.error().detail();
  ASSERT_EQ(r->event.index(), 0u);
  // A reference into r, so r has to stay alive and unchanged while the fields are read.
  const auto& l = std::get<api::events::LapUpdate>(r->event);
  EXPECT_EQ(l.controller_id, "c1");
  EXPECT_EQ(l.lap, 3);
  EXPECT_EQ(l.laptime_raw, 62345);
  EXPECT_EQ(l.sector_3_raw, 21345);
  EXPECT_EQ(l.driver_data.name_short, "ANN");
  EXPECT_EQ(l.driver_data.start_no_text_style, shared_types::TextStyle::normal);
  EXPECT_EQ(l.car_data.scale, shared_types::Scale::s1_32);
  EXPECT_EQ(l.car_data.fuel, 90);

  // Sectors absent or null give no value; a later sector without an earlier one is kept.
  for (const char* sectors : {R"("sector_2_raw":5,)", R"("sector_1_raw":null,"sector_2_raw":5,"sector_3_raw":null,)"}) {
    auto s =
        json::decode<Envelope>(lap_with(R"("sector_1_raw":20000,"sector_2_raw":21000,"sector_3_raw":21345,)", sectors));
    ASSERT_TRUE(s) << s.error().detail();
    const auto& sl = std::get<api::events::LapUpdate>(s->event);
    EXPECT_FALSE(sl.sector_1_raw);
    // The second sector is kept on its own: the decoder does not demand that sectors are filled
    // from the first onwards.
    EXPECT_EQ(sl.sector_2_raw, 5);
    EXPECT_FALSE(sl.sector_3_raw);
  }

  // Escapes in texts and member names are resolved.
  auto e = json::decode<Envelope>(lap_with(R"("name":"Ann")", R"("n\u0061me":"A\u00e9\uD83D\uDE00\n\"\/")"));
  ASSERT_TRUE(e) << e.error().detail();
  EXPECT_EQ(std::get<api::events::LapUpdate>(e->event).driver_data.name, "A\xC3\xA9\xF0\x9F\x98\x80\n\"/");
}

// A record may also be given as a list of its values, matched by position. Adding or moving a
// field in a record therefore changes the meaning of such lists.
TEST(Intake, ArrayFormOfRecords) {
  // Eight values in the order of the object form. The five nulls stand for name_short, start_no
  // and the three colours, which shows that these may be null while id, name and the text style
  // are given.
  const std::string driver = R"([7,"Ann",null,null,null,null,null,"normal"])";
  const std::string car = R"([3,"Car","1:32",1,2,3])";
  // The sectors are 1, null and 3, so a null keeps its place and the values after it do not move
  // up. The nested records are lists as well.
  const std::string nine = R"(["c1",3,"1:02.345",62345,1,null,3,)" + driver + "," + car + "]";
  auto r = json::decode<Envelope>(envelope("ui.lap_update", nine));
  ASSERT_TRUE(r) << r.error().detail();
  const auto& l = std::get<api::events::LapUpdate>(r->event);
  EXPECT_EQ(l.sector_1_raw, 1);
  EXPECT_FALSE(l.sector_2_raw);
  EXPECT_EQ(l.driver_data.id, 7);
  EXPECT_EQ(l.driver_data.start_no_text_style, shared_types::TextStyle::normal);
  EXPECT_EQ(l.car_data.brakes, 2);

  // Lists that are too short and too long get different messages. In a track the third value must
  // be present, even as null, while the fourth and fifth may be left out: [1,"T",null] is accepted
  // and [1,"T"] is not. A bad value is reported before the length, so ["c1",32768] complains about
  // the number. The ten-value row cuts the closing bracket off nine and adds one more value.
  check({
      {"eight values", envelope("ui.lap_update", R"(["c1",3,"1:02.345",62345,1,null,3,)" + driver + "]"), 422,
       "invalid length 8, expected struct LapUpdate with 9 elements @END"},
      {"ten values", envelope("ui.lap_update", nine.substr(0, nine.size() - 1) + ",0]"), 422,
       "invalid length 10, expected 9 elements in sequence @END"},
      {"empty list", envelope("ui.lap_update", "[]"), 422,
       "invalid length 0, expected struct LapUpdate with 9 elements @END"},
      {"bad value inside", envelope("ui.lap_update", R"(["c1",32768])"), 422,
       "invalid value: integer `32768`, expected i16 @END"},
      {"track id, name, null", track(R"([1,"T",null])"), 200, ""},
      {"track id and name", track(R"([1,"T"])"), 422,
       "invalid length 2, expected struct TrackInfo with 5 elements @END"},
      {"track with length", track(R"([1,"T",null,"160"])"), 200, ""},
      {"track six values", track(R"([1,"T",null,"160","svg",1])"), 422,
       "invalid length 6, expected 5 elements in sequence @END"},
      {"status change one too many", envelope("event.change_status", R"([null,null,null,null])"), 422,
       "invalid length 4, expected 3 elements in sequence @END"},
      {"result has no array form", envelope("event.end", "[]"), 422,
       "invalid type: sequence, expected struct RaceResult @END"},
  });

  // Four of five values: the length is given as text and converted, and the left-out track_svg has
  // no value.
  auto t = json::decode<Envelope>(track(R"([1,"T",null,"-5"])"));
  ASSERT_TRUE(t) << t.error().detail();
  const auto& ti = std::get<api::events::TrackInfo>(t->event);
  EXPECT_EQ(ti.length, -5);
  EXPECT_FALSE(ti.track_svg);
}

TEST(Intake, TrackLengthText) {
  // Takes the value as raw JSON, so a text must come with its quotes; this lets the same helper
  // pass a number or null.
  auto length = [](std::string_view v) {
    return track(std::string(R"({"id":1,"name":"T","length":)") + std::string(v) + "}");
  };
  // The length is an i16 sent as text. It is converted from left to right and stops at the first
  // problem: in "99999x" the fifth digit already exceeds 32767, so the overflow is reported and
  // the x is never reached. An empty text has its own message, but a sign alone counts as an
  // invalid digit. Spaces are not trimmed.
  check({
      {"length 160", length(R"("160")"), 200, ""},
      {"length number", length("160"), 422, "invalid type: integer `160`, expected a string @END"},
      {"length empty", length(R"("")"), 422, "cannot parse integer from empty string @END"},
      {"length leading space", length(R"(" 160")"), 422, "invalid digit found in string @END"},
      {"length with unit", length(R"("160m")"), 422, "invalid digit found in string @END"},
      {"length decimal", length(R"("1.5")"), 422, "invalid digit found in string @END"},
      {"length sign alone", length(R"("-")"), 422, "invalid digit found in string @END"},
      {"length too large", length(R"("40000")"), 422, "number too large to fit in target type @END"},
      {"length too small", length(R"("-40000")"), 422, "number too small to fit in target type @END"},
      {"overflow before a later bad digit", length(R"("99999x")"), 422, "number too large to fit in target type @END"},
      {"length null", length("null"), 200, ""},
  });
  struct Value {
    const char* text;
    std::optional<std::int16_t> expected;
  };
  // Covers both ends of the i16 range, a leading plus sign, and null, which must give no value
  // rather than 0.
  for (const Value& v : {Value{R"("160")", 160}, Value{R"("+160")", 160}, Value{R"("-5")", -5},
                         Value{R"("32767")", 32767}, Value{R"("-32768")", -32768}, Value{"null", std::nullopt}}) {
    auto r = json::decode<Envelope>(length(v.text));
    ASSERT_TRUE(r) << v.text;
    EXPECT_EQ(std::get<api::events::TrackInfo>(r->event).length, v.expected) << v.text;
  }
  // A length that is absent altogether ends up the same as null.
  auto absent = json::decode<Envelope>(track(R"({"id":1,"name":"T"})"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(std::get<api::events::TrackInfo>(absent->event).length);
}

TEST(Intake, OtherPayloads) {
  // The members shared by the event.start bodies, without the surrounding braces. Each use puts
  // "type" and a comma in front and closes the object after it.
  const std::string start_track = R"("track":{"id":4,"name":"T"},"event_id":1700000000000)";
  // Texts for listed values must match exactly, including case: "Race" and "free practice" are
  // both refused. In event.start, laps is a text and the number 20 is refused. A status change may
  // be empty, since all three of its fields are optional.
  check({
      {"event start", envelope("event.start", R"({"type":"race",)" + start_track + "}"), 200, ""},
      {"event start track without name", envelope("event.start", R"({"type":"race","track":{"id":4},"event_id":5})"),
       422, "missing field `name` @END"},
      {"event kind in capitals", envelope("event.start", R"({"type":"Race",)" + start_track + "}"), 422,
       "unknown variant `Race`, expected one of `race`, `qualifying`, `practice` @END"},
      {"event kind display text", envelope("event.start", R"({"type":"free practice",)" + start_track + "}"), 422,
       "unknown variant `free practice`, expected one of `race`, `qualifying`, `practice` @END"},
      {"event kind as number", envelope("event.start", R"({"type":0,)" + start_track + "}"), 422,
       "invalid type: integer `0`, expected string or map @END"},
      {"laps as text", envelope("event.start", R"({"type":"race","laps":"20",)" + start_track + "}"), 200, ""},
      {"laps as number", envelope("event.start", R"({"type":"race","laps":20,)" + start_track + "}"), 422,
       "invalid type: integer `20`, expected a string @END"},
      {"status change empty", envelope("event.change_status", "{}"), 200, ""},
      {"status change unlisted", envelope("event.change_status", R"({"old":"running","new":"Ended"})"), 422,
       "unknown variant `Ended`, expected one of `ended`, `prepare_for_start`, `starting`, "
       "`running`, `suspended`, `restarting` @END"},
      {"result of strings", envelope("event.end", R"({"1":"Ann","2":"Bob"})"), 200, ""},
      {"empty result", envelope("event.end", "{}"), 200, ""},
      {"result with a number", envelope("event.end", R"({"1":"Ann","2":5})"), 422,
       "invalid type: integer `5`, expected a string @END"},
      {"result as list", envelope("event.end", "[]"), 422, "invalid type: sequence, expected struct RaceResult @END"},
  });

  // The old status uses the object form and the new one the plain form; both must lead to the same
  // kind of value.
  auto s = json::decode<Envelope>(
      envelope("event.change_status", R"({"old":{"running":null},"new":"ended","event_id":-5})"));
  ASSERT_TRUE(s) << s.error().detail();
  const auto& sc = std::get<api::events::EventStatusChange>(s->event);
  EXPECT_EQ(sc.old, shared_types::EventStatus::running);
  EXPECT_EQ(sc.new_, shared_types::EventStatus::ended);
  EXPECT_EQ(sc.event_id, -5);

  // A race result takes any member names, and a repeated one is not an error as it is in the other
  // records: the later value replaces the earlier. Three members with "1" given twice leave two
  // entries, and "1" holds "Cy".
  auto e = json::decode<Envelope>(envelope("event.end", R"({"1":"Ann","2":"Bob","1":"Cy"})"));
  ASSERT_TRUE(e);
  const auto& rr = std::get<api::events::RaceResult>(e->event).entries;
  EXPECT_EQ(rr.size(), 2u);
  EXPECT_EQ(rr.at("1"), "Cy");

  // Here duration is a number, unlike laps, which has to be text and is left out of this body.
  auto st = json::decode<Envelope>(envelope("event.start", R"({"type":"practice","duration":30,)" + start_track + "}"));
  ASSERT_TRUE(st);
  const auto& ei = std::get<api::events::EventInfo>(st->event);
  EXPECT_EQ(ei.type, shared_types::EventType::practice);
  EXPECT_EQ(ei.track.id, 4);
  // This value needs more than 32 bits, so the comparison would catch a narrowed id.
  EXPECT_EQ(ei.event_id, 1700000000000);
}

}  // namespace
