// The answers of POST /api/v2/events to requests that fail its checks, through the real
// server: status, content type and exact text. A rejected request, and an accepted tag that
// the intake ignores, change nothing, announce nothing and log nothing.

#include "intake_e2e.hpp"

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace intake_e2e;

const std::string json_type = "application/json";
// Left open on purpose: it ends after the comma, so each user appends the remaining members and
// the closing brace. Its 10 characters also count towards the column expected for the deeply
// nested body.
const std::string t1 = R"({"time":1,)";
// The answer to an unknown tag lists all twenty tags, and the test compares the whole text, so
// both the order and the backquotes matter. A tag added to the intake or moved in its list has to
// be changed here too.
const std::string all_tags =
    "one of `ui.lap_update`, `event.start`, `event.end`, `util.set_active_track`, `event.change_status`, "
    "`ui.remove_car_from_session`, `events.weather_change`, `events.weather_update`, `race.vcs_deployed`, "
    "`race.vcs_retracted`, `race.penalty_update`, `race.damage_update`, `util.fuel_update`, `events.tire_change`, "
    "`events.pit.enter`, `events.pit.leave`, `ui.reset`, `cu.send_esc_command`, `cu.send_start_command`, "
    "`ui.sector_for_car`";

// One request and its full expected answer. Rows are filled by position, so the order of the
// fields matters. A row with status 200 and an empty text is a counterpart that must pass, showing
// where a check stops rejecting.
struct Case {
  std::string what;
  // Empty means the request goes out without the header, which differs from sending a wrong type
  // although both are answered 415.
  std::optional<std::string> content_type;
  std::string body;
  int status;
  std::string text;  // the whole answer body
};

// "... at line 1 column <length>": the position of the closing brace of a one-line body.
std::string at_end(const std::string& body) { return " at line 1 column " + num(body.size()); }

// Goes with status 400: the body is not readable as JSON, or is nested too deeply.
const std::string syntax = "Failed to parse the request body as JSON: ";
// Goes with status 422: the JSON can be read, but its shape or a value in it does not fit.
const std::string decode = "Failed to deserialize the JSON body into the target type: ";
const std::string unsupported = "Expected request with `Content-Type: application/json`";

std::vector<Case> rejections() {
  // A valid body, so in the rows about content type and size nothing but the header or the length
  // can decide the answer.
  const std::string reset = envelope(1, "ui.reset", "null");
  const std::string lap_null = envelope(1, "ui.lap_update", "null");
  // 32768 is one more than the largest i16, 32767.
  const std::string big_lap = envelope(1, "ui.lap_update", lap(32768, ann, car_a, 1));
  const std::string normal =
      envelope(1, "ui.lap_update", lap(1, R"({"id":7,"name":"Ann","start_no_text_style":"Normal"})", car_a, 1));
  // The length is sent as text and the expected answer complains of its size, not its type: text
  // is a permitted form here, and its number is still range-checked.
  const std::string long_track = envelope(1, "util.set_active_track", R"({"id":1,"name":"T","length":"40000"})");
  // A lap may also come as an array, read by position. This one has eight elements, the driver's
  // inner array being the eighth, where nine are needed.
  const std::string short_lap =
      envelope(1, "ui.lap_update", R"(["c",1,"x",1,null,null,null,[7,"Ann",null,null,null,null,null,null]])");
  const std::string result = envelope(1, "event.end", R"({"1":"Ann","2":5})");
  const std::string twice = t1 + R"("event_type":"ui.reset","event_type":"ui.reset"})";
  // A tag without data accepts null, as in reset, or no event_data at all, as in the ignored tags
  // further down, but not an empty object.
  const std::string unit_map = t1 + R"("event_type":"ui.reset","event_data":{}})";
  const std::string caps = t1 + R"("event_type":"UI.RESET"})";
  // Has a time, because without one the answer would name that missing field instead, as the row
  // for the empty object shows.
  const std::string no_tag = R"({"time":1})";
  // Texts with U+0000, which a database text cannot hold, in each block whose texts are stored.
  const std::string nul_driver = envelope(1, "ui.lap_update", lap(1, R"({"id":7,"name":"A\u0000B"})", car_a, 1));
  const std::string nul_colour =
      envelope(1, "ui.lap_update", lap(1, R"({"id":7,"name":"Ann","start_no_color_border":"\u0000"})", car_a, 1));
  const std::string nul_car = envelope(1, "ui.lap_update", lap(1, ann, R"({"id":3,"name":"Car\u0000"})", 1));
  const std::string nul_track = envelope(1, "util.set_active_track", R"({"id":1,"name":"\u0000Ring"})");
  const std::string nul_drawing = envelope(1, "util.set_active_track", R"([1,"Ring",null,null,"<svg>\u0000"])");
  const std::string no_nul = ", expected a string without NUL characters";
  // The outer object is level 1 and the 127 arrays reach level 128, which is refused. Every
  // bracket is closed, so depth is the sole fault. The 28 characters from the tag to the colon
  // after x follow the 10 of t1, so the 127th bracket stands at column 10 + 28 + 127 = 165.
  std::string deep = t1 + R"("event_type":"ui.reset","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // The path names the array that goes too deep: x is the first array, x[0] the second, so the
  // 127th needs 126 steps.
  std::string deep_path = "x";
  for (int i = 0; i < 126; ++i) deep_path += "[0]";

  // Columns depend on where the fault is noticed. A bad time is reported where its value ends:
  // {"time":"abc" is 13 bytes long, so column 13. Faults in the tag or its data are reported at
  // the closing brace, hence at_end. The size rows pad with spaces, which JSON allows after the
  // value, so 2097152 bytes pass and one more is answered 413.
  return {
      {"no content type", std::nullopt, reset, 415, unsupported},
      {"a type other than application", "text/json", reset, 415, unsupported},
      {"an application subtype without +json", "application/x-www-form-urlencoded", reset, 415, unsupported},
      {"not a media type", "json", reset, 415, unsupported},
      {"bytes outside visible ASCII", "application/json; charset=\xc3\xa9", reset, 415, unsupported},
      {"a charset parameter", "application/json; charset=utf-8", reset, 200, ""},
      {"mixed case", "Application/JSON", reset, 200, ""},
      {"the +json suffix", "application/vnd.race+json", reset, 200, ""},
      {"one byte over 2 MiB", json_type, reset + std::string(2097152 - reset.size() + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"exactly 2 MiB", json_type, reset + std::string(2097152 - reset.size(), ' '), 200, ""},
      {"an empty body", json_type, "", 400, syntax + "EOF while parsing a value at line 1 column 0"},
      {"a letter after the envelope", json_type, reset + " x", 400,
       syntax + "trailing characters" + at_end(reset + " x")},
      {"a nested object cut between members", json_type, R"({"event_data":{"a":1,)", 400,
       syntax + "event_data.?: EOF while parsing a value at line 1 column 21"},
      {"a bad member on a later line", json_type, "{\n  \"time\": 1,\n  \"event_type\": \"ui.reset\"\n  x}", 400,
       syntax + "expected `,` or `}` at line 4 column 3"},
      {"128 levels in an unused member", json_type, deep, 400,
       syntax + deep_path + ": recursion limit exceeded at line 1 column " + num(t1.size() + 28 + 127)},
      {"an array as the body", json_type, "[1,2]", 422,
       decode + "invalid type: sequence, expected struct Wrapper at line 1 column 0"},
      {"the empty object", json_type, "{}", 422, decode + "missing field `time` at line 1 column 2"},
      {"time as text", json_type, R"({"time":"abc"})", 422,
       decode + "time: invalid type: string \"abc\", expected i64 at line 1 column 13"},
      {"time beyond i64", json_type, R"({"time":9223372036854775808})", 422,
       decode + "time: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {"no tag", json_type, no_tag, 422, decode + "missing field `event_type`" + at_end(no_tag)},
      {"the tag twice", json_type, twice, 422, decode + "duplicate field `event_type`" + at_end(twice)},
      {"a tag in capitals", json_type, caps, 422,
       decode + "unknown variant `UI.RESET`, expected " + all_tags + at_end(caps)},
      {"a unit tag with an empty object", json_type, unit_map, 422,
       decode + "invalid type: map, expected unit variant EventType::UiReset" + at_end(unit_map)},
      {"a lap of null", json_type, lap_null, 422,
       decode + "invalid type: null, expected struct LapUpdate" + at_end(lap_null)},
      {"a lap number beyond i16", json_type, big_lap, 422,
       decode + "invalid value: integer `32768`, expected i16" + at_end(big_lap)},
      {"a text style in display form", json_type, normal, 422,
       decode + "unknown variant `Normal`, expected `normal`" + at_end(normal)},
      {"a track length too large", json_type, long_track, 422,
       decode + "number too large to fit in target type" + at_end(long_track)},
      {"a lap array one short", json_type, short_lap, 422,
       decode + "invalid length 8, expected struct LapUpdate with 9 elements" + at_end(short_lap)},
      {"a result with a number", json_type, result, 422,
       decode + "invalid type: integer `5`, expected a string" + at_end(result)},
      {"a driver name with NUL", json_type, nul_driver, 422,
       decode + "invalid value: string \"A\\0B\"" + no_nul + at_end(nul_driver)},
      {"a driver colour of NUL", json_type, nul_colour, 422,
       decode + "invalid value: string \"\\0\"" + no_nul + at_end(nul_colour)},
      {"a car name with NUL", json_type, nul_car, 422,
       decode + "invalid value: string \"Car\\0\"" + no_nul + at_end(nul_car)},
      {"a track name with NUL", json_type, nul_track, 422,
       decode + "invalid value: string \"\\0Ring\"" + no_nul + at_end(nul_track)},
      {"a track drawing with NUL, array form", json_type, nul_drawing, 422,
       decode + "invalid value: string \"<svg>\\0\"" + no_nul + at_end(nul_drawing)},
  };
}

TEST(IntakeRejections, AnswersAndNothingElse) {
  // A new database, so the zero counts at the end speak for this test's requests alone.
  const std::string db = testsupport::PgCluster::instance().create_database();
  Server server(db);
  // Set up before the first post, so that an announcement caused by any of the requests can be
  // caught.
  Listener listener(1);
  HttpClient client;

  for (const Case& c : rejections()) {
    SCOPED_TRACE(c.what);
    const Answer a = client.post(c.body, c.content_type);
    // Stops the test here, since without an answer the status and texts below would mean nothing.
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.text);
    // An accepted post has an empty body and must carry no Content-Type at all.
    if (c.status == 200)
      EXPECT_FALSE(a.content_type);
    else
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  }

  // The sixteen tags that are accepted and ignored.
  std::vector<std::string> ignored{envelope(1, "event.end", R"({"1":"Ann","2":"Bob"})"),
                                   envelope(1, "event.end", "{}")};
  // These fifteen are sent without event_data; with event.end, sent above with a result and with
  // an empty one, they make the sixteen.
  for (const char* tag : {"ui.remove_car_from_session", "events.weather_change", "events.weather_update",
                          "race.vcs_deployed", "race.vcs_retracted", "race.penalty_update", "race.damage_update",
                          "util.fuel_update", "events.tire_change", "events.pit.enter", "events.pit.leave", "ui.reset",
                          "cu.send_esc_command", "cu.send_start_command", "ui.sector_for_car"})
    ignored.push_back(t1 + R"("event_type":")" + tag + R"("})");
  for (const auto& body : ignored) {
    const Answer a = client.post(body);
    EXPECT_EQ(a.status, 200) << body << "\n" << a.body;
    EXPECT_EQ(a.body, "");
  }

  // Checked once after all the posts, so a stray row shows the table but not which request wrote
  // it.
  for (const char* table : {"tracks", "events", "drivers", "cars", "laps", "event_state_history", "track_best"})
    EXPECT_EQ(rows(db, std::string("SELECT count(*) FROM ") + table), std::vector<std::string>{"0"}) << table;
  // Absence can only be watched for a while: nothing may arrive within 300 ms, after every post
  // has been answered.
  EXPECT_EQ(listener.take(1, 300ms), std::vector<Received>{});
  // Compares the whole error output, so one extra line logged for any request above fails the
  // test.
  EXPECT_EQ(server.stderr_text(), "There should be a track available\n");
}

}  // namespace
