// The OpenAPI document as the route table assembles it: the router and the document agree
// route for route, the component map holds exactly its components in byte order, every
// reference resolves, and a table of JSON pointers pins the specified details. The
// document route serves one buffer, serialised once.

#include "api/routes.hpp"
#include "document_routes.hpp"
#include "drive.hpp"
#include "fake_context.hpp"
#include "test_state.hpp"

#include <testsupport/pg_cluster.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The building blocks of the expected values.
const std::string I32 = R"({"type":"integer","format":"int32"})";
// A 16-bit value: "int32" with the 16-bit bounds.
const std::string I16 = R"({"type":"integer","format":"int32","minimum":-32768,"maximum":32767})";
// Rows inline this form, while the wire types refer to the "i64" component. The comparison does
// not resolve references, so an expected value has to use the same one of the two forms as the
// document.
const std::string I64 = R"({"type":"integer","format":"int64"})";
const std::string STR = R"({"type":"string"})";
// The nullable form of an inline schema lists "null" after the type. Arrays are compared in order,
// so ["null","string"] would not match.
const std::string NSTR = R"({"type":["string","null"]})";
// Only "type" changes for the nullable form; the format and the 16-bit bounds stay.
const std::string NI16 = R"({"type":["integer","null"],"format":"int32","minimum":-32768,"maximum":32767})";
const std::string NI64 = R"({"type":["integer","null"],"format":"int64"})";
// ref("i16") gives {"$ref":"#/components/schemas/i16"}. The name is inserted as it is, so it must
// not hold a character that JSON escapes.
std::string ref(const std::string& name) { return R"({"$ref":"#/components/schemas/)" + name + R"("})"; }
// A reference has no "type" to add "null" to, so its nullable form is a oneOf with the null schema
// first. nref("i8") gives {"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/i8"}]}.
std::string nref(const std::string& name) { return R"({"oneOf":[{"type":"null"},)" + ref(name) + "]}"; }
// `items` is finished JSON text, so the helpers nest: success(array(ref("Track"))) is the answer
// holding a list of tracks.
std::string array(const std::string& items) { return R"({"type":"array","items":)" + items + "}"; }
// The description goes between the quotes unescaped. A caller that quotes something in it
// therefore passes a raw string in which the inner quotes are already written as \".
std::string text(const std::string& description) {
  return R"({"description":")" + description + R"(","content":{"text/plain":{"schema":{"type":"string"}}}})";
}
// An answer sent without a Content-Type: its description alone.
std::string bare(const std::string& description) { return R"({"description":")" + description + R"("})"; }
// The query reader's refusal, of every route that reads a query string.
const std::string QUERY_400 =
    R"({"description":"The query string is refused: \"Failed to deserialize query string: \" and the reason, )"
    R"(such as \"missing field `id`\" or \"id: invalid digit found in string\"",)"
    R"("content":{"text/plain":{"schema":{"type":"string","pattern":"^Failed to deserialize query string: "}}}})";
// The handlers' own "Not Found", sent without a Content-Type.
const std::string NOT_FOUND = bare(R"(Not found: the text \"Not Found\", without a Content-Type)");
// `schema` is JSON text, `media` a bare media type that becomes the one key of "content". The
// table below uses the default throughout.
std::string success(const std::string& schema, const std::string& media = "application/json") {
  return R"({"description":"Success","content":{")" + media + R"(":{"schema":)" + schema + "}}}";
}
// Writes "required" also when it is false. As whole objects are compared, the document has to
// spell out "required":false for an optional parameter; leaving it out would not match. `name` and
// `description` are inserted without escaping.
std::string param(const std::string& name, const std::string& in, bool required, const std::string& schema,
                  const std::string& description) {
  return R"({"name":")" + name + R"(","in":")" + in + R"(","description":")" + description + R"(","required":)" +
         (required ? "true" : "false") + R"(,"schema":)" + schema + "}";
}
// Written out in full because it carries an "example", which param() does not produce. The event
// list and the lap list share it, together with LIMIT.
const std::string PAGE =
    R"({"name":"page","in":"query","description":"The page number to return, defaults to 0","required":false,)"
    R"("schema":{"type":"integer","format":"int64","minimum":0},"example":0})";
// Every limit is taken; the description says which page size the handlers make of it.
const std::string LIMIT =
    R"({"name":"limit","in":"query","description":"The maximum number of items to return per page, defaults to 100; )"
    R"(a limit of 0 is served as 1 and one above 1000 as 1000, the size the answer's pagination gives",)"
    R"("required":false,"schema":{"type":"integer","minimum":0},"example":100})";
// Shared by the three best-time endpoints. Its schema is the inline 16-bit form, unlike the other
// 16-bit query parameters, which refer to "i16".
const std::string COUNT =
    param("count", "query", false, I16,
          "At most this many of the fastest entries per sector (sector 0 is the lap), listed by sector and then by "
          "time; 0 returns none and a negative number every entry. Without count every entry is returned. A number, "
          "not a flag: count=true is refused with 400");

// Serves twice: as the component "entity.events.Event" and as the inline items of the paged event
// answer, so both are held to the same columns. The nullable columns "driver_ids" and "season_id"
// are missing from "required". The text is put together from the constants above while the program
// starts, in order of definition, so it has to stay below them.
const std::string EVENT_ROW = R"({"type":"object","required":["id","alias","type","track_id"],"properties":{"id":)" +
                              I64 + R"(,"alias":)" + STR + R"(,"type":)" + STR + R"(,"track_id":)" + I16 +
                              R"(,"driver_ids":{"type":["array","null"],"items":)" + I16 + R"(},"season_id":)" + NI16 +
                              "}}";
// Like EVENT_ROW, used for the component and for the paged lap answer. No column is nullable, so
// all five are in "required", in field order and not in the sorted order of the written
// properties.
const std::string LAP_ROW =
    R"({"type":"object","required":["event_id","lap","driver_id","sector_times","total_time"],"properties":{"event_id":)" +
    I64 + R"(,"lap":)" + I16 + R"(,"driver_id":)" + I16 + R"(,"sector_times":)" + array(I32) + R"(,"total_time":)" +
    I32 + "}}";

// Escapes a path for use inside a JSON pointer.
std::string path_key(std::string p) {
  std::string out;
  // A "/" separates the steps of a JSON pointer, so an unescaped path would be looked up as nested
  // members. "/api/v2/lap" becomes "/paths/~1api~1v2~1lap", a single step below "paths". A "~" is
  // not escaped here, so a path given to this function must not contain one.
  for (char c : p) out += c == '/' ? std::string("~1") : std::string(1, c);
  return "/paths/" + out;
}

// The twenty tags in variant order, with the payload component of the first five.
const std::vector<std::pair<std::string, std::string>> tags = {
    {"ui.lap_update", "Interface.LapUpdate"},
    {"event.start", "Interface.Event.Info"},
    {"event.end", "Interface.RaceResult"},
    {"util.set_active_track", "Interface.Track.Info"},
    {"event.change_status", "Interface.StatusChange"},
    {"ui.remove_car_from_session", ""},
    {"events.weather_change", ""},
    {"events.weather_update", ""},
    {"race.vcs_deployed", ""},
    {"race.vcs_retracted", ""},
    {"race.penalty_update", ""},
    {"race.damage_update", ""},
    {"util.fuel_update", ""},
    {"events.tire_change", ""},
    {"events.pit.enter", ""},
    {"events.pit.leave", ""},
    {"ui.reset", ""},
    {"cu.send_esc_command", ""},
    {"cu.send_start_command", ""},
    {"ui.sector_for_car", ""},
};

// One row of the pointer table: where to look, counted from the document's root, and what must be
// there. A row for a whole object also rules out additional members in it. A row that points
// deeper, such as one ending in "/get/responses", says nothing about the neighbours of that
// member.
struct Expectation {
  std::string pointer;
  std::string json;  // compared as JSON values: member order aside, exact (0 is not 0.0)
};

// Pointer -> exact value, grouped by what they pin down.
std::vector<Expectation> expectations() {
  // Component names may hold dots, which mean nothing in a JSON pointer. They hold neither "/" nor
  // "~", so they are appended without escaping.
  const std::string S = "/components/schemas/";
  // Most components are pinned as a whole. "entity.drivers.Driver" is pinned member by member,
  // which would not notice an additional property; the list of its keys in the PointerTable test
  // does. Arrays inside a value, such as "required", "enum" and "prefixItems", are compared in
  // order, so these rows fix the field order of a type too.
  std::vector<Expectation> t = {
      // Document layout and primitives.
      {"/openapi", R"("3.1.0")"},
      {S + "i8", I32},
      {S + "i16", I16},
      {S + "i32", I32},
      {S + "i64", I64},
      {S + "u64", R"({"type":"integer","format":"int64","minimum":0})"},
      {S + "String", STR},

      // Rows: inline properties, nullable forms, "required" in field order.
      {S + "entity.drivers.Driver/required", R"(["id","name"])"},
      {S + "entity.drivers.Driver/type", R"("object")"},
      {S + "entity.drivers.Driver/properties/id", I16},
      {S + "entity.drivers.Driver/properties/name", STR},
      {S + "entity.drivers.Driver/properties/name_short", NSTR},
      {S + "entity.drivers.Driver/properties/picture", NSTR},
      {S + "entity.drivers.Driver/properties/start_no", NI16},
      {S + "entity.drivers.Driver/properties/start_no_color_background", NSTR},
      {S + "entity.drivers.Driver/properties/start_no_color_text", NSTR},
      {S + "entity.drivers.Driver/properties/start_no_color_border", NSTR},
      {S + "entity.drivers.Driver/properties/start_no_text_style", NSTR},
      {S + "entity.tracks.Track", R"({"type":"object","required":["id","name"],"properties":{"id":)" + I16 +
                                      R"(,"name":)" + STR + R"(,"name_short":)" + NSTR + R"(,"length":)" + NI16 +
                                      R"(,"image":)" + NSTR + R"(,"track_svg":)" + NSTR + "}}"},
      {S + "entity.seasons.Season", R"({"type":"object","required":["id","title","start_date"],"properties":{"id":)" +
                                        I16 + R"(,"title":)" + STR + R"(,"start_date":)" + I64 + R"(,"end_date":)" +
                                        NI64 + "}}"},
      {S + "entity.events.Event", EVENT_ROW},
      {S + "entity.laps.Lap", LAP_ROW},
      // The driver-best row was inserted last, so its field order is the one of "required".
      {S + "entity.best.Best",
       R"({"type":"object","required":["track","sector","driver","event","lap","time"],"properties":{"track":)" + I16 +
           R"(,"sector":)" + I16 + R"(,"event":)" + I64 + R"(,"lap":)" + I16 + R"(,"driver":)" + I16 + R"(,"time":)" +
           I32 + "}}"},
      {S + "entity.best.EventBest",
       R"({"type":"object","required":["event","sector","lap","driver","time"],"properties":{"event":)" + I64 +
           R"(,"sector":)" + I16 + R"(,"lap":)" + I16 + R"(,"driver":)" + I16 + R"(,"time":)" + I32 + "}}"},

      // Shared value types.
      {S + "Event.Status",
       R"({"type":"string","enum":["ended","prepare_for_start","starting","running","suspended","restarting"]})"},
      {S + "Event.Type", R"({"type":"string","enum":["race","qualifying","practice"]})"},
      {S + "Car.Scale", R"({"type":"string","enum":["1:32"]})"},
      {S + "TextStyle", R"({"type":"string","enum":["normal"]})"},
      {S + "Event.StatusChange", R"({"type":"object","required":["time","state"],"properties":{"time":)" + ref("i64") +
                                     R"(,"state":)" + ref("Event.Status") + "}}"},
      // The paging values as the answers write them: decimal strings, "last" also null.
      {S + "Pagination",
       R"({"type":"object","properties":{"page":{"type":"string","pattern":"^[0-9]+$"},)"
       R"("limit":{"type":"string","pattern":"^[0-9]+$"},"last":{"type":["string","null"],"pattern":"^[0-9]+$"}}})"},

      // Read answers: compositions, the pair, the inline row copies of the paged answers.
      {S + "Track", R"({"allOf":[)" + ref("entity.tracks.Track") +
                        R"(,{"type":"object","required":["events","seasons"],"properties":{"events":)" +
                        array(ref("i64")) + R"(,"seasons":)" + array(ref("i16")) + "}}]}"},
      {S + "TvData",
       R"({"type":"object","required":["track","drivers","event","event_state","laps"],"properties":{"track":)" +
           ref("entity.tracks.Track") + R"(,"drivers":)" + array(ref("entity.drivers.Driver")) + R"(,"event":)" +
           ref("entity.events.Event") + R"(,"event_state":)" + ref("Event.StatusChange") + R"(,"laps":)" +
           array(ref("entity.laps.Lap")) + "}}"},
      {S + "EventExtended",
       R"({"allOf":[)" + ref("entity.events.Event") +
           R"(,{"type":"object","required":["standings"],"properties":{"standings":{"type":"array","items":)"
           R"({"type":"array","items":false,"prefixItems":[)" +
           I16 + "," + I16 + "]}}}}]}"},
      {S + "DriverSeasonStanding",
       R"({"type":"object","required":["driver","rank","points","races"],"properties":{"driver":)" + ref("i16") +
           R"(,"rank":)" + ref("i8") + R"(,"points":)" + ref("i32") + R"(,"races":)" + array(ref("i64")) + "}}"},
      {S + "PaginatedResult_Vec_entity.events.Event",
       R"({"type":"object","required":["data","pagination"],"properties":{"data":)" + array(EVENT_ROW) +
           R"(,"pagination":)" + ref("Pagination") + "}}"},
      {S + "PaginatedResult_Vec_entity.laps.Lap",
       R"({"type":"object","required":["data","pagination"],"properties":{"data":)" + array(LAP_ROW) +
           R"(,"pagination":)" + ref("Pagination") + "}}"},

      // Intake envelope and payloads.
      {S + "Interface.Wrapper", R"({"allOf":[)" + ref("Interface.Event.Type") +
                                    R"(,{"type":"object","required":["time"],"properties":{"time":)" + ref("i64") +
                                    "}}]}"},
      {S + "Interface.LapUpdate",
       R"({"type":"object","required":["controller_id","lap","laptime","laptime_raw","driver_data","car_data"],)"
       R"("properties":{"controller_id":)" +
           STR + R"(,"lap":)" + ref("i16") + R"(,"laptime":)" + ref("String") + R"(,"laptime_raw":)" + ref("i32") +
           R"(,"sector_1_raw":)" + nref("i32") + R"(,"sector_2_raw":)" + nref("i32") + R"(,"sector_3_raw":)" +
           nref("i32") + R"(,"driver_data":)" + ref("Interface.Driver.Info") + R"(,"car_data":)" +
           ref("Interface.Car.Info") + "}}"},
      {S + "Interface.Driver.Info",
       R"({"type":"object","required":["id","name"],"properties":{"id":)" + ref("i16") + R"(,"name":)" + ref("String") +
           R"(,"name_short":)" + nref("String") + R"(,"start_no":)" + nref("i16") + R"(,"start_no_color_background":)" +
           nref("String") + R"(,"start_no_color_text":)" + nref("String") + R"(,"start_no_color_border":)" +
           nref("String") + R"(,"start_no_text_style":)" + nref("TextStyle") + "}}"},
      {S + "Interface.Car.Info", R"({"type":"object","required":["id","name"],"properties":{"id":)" + ref("i16") +
                                     R"(,"name":)" + ref("String") + R"(,"scale":)" + nref("Car.Scale") +
                                     R"(,"speed":)" + nref("i8") + R"(,"brakes":)" + nref("i8") + R"(,"fuel":)" +
                                     nref("i8") + "}}"},
      {S + "Interface.Event.Info", R"({"type":"object","required":["type","track","event_id"],"properties":{"type":)" +
                                       ref("Event.Type") + R"(,"duration":)" + nref("i16") + R"(,"laps":)" + NSTR +
                                       R"(,"track":)" + ref("Interface.Track.Info") + R"(,"event_id":)" + ref("i64") +
                                       "}}"},
      {S + "Interface.Track.Info",
       R"({"type":"object","required":["id","name"],"properties":{"id":)" + ref("i16") + R"(,"name":)" + ref("String") +
           R"(,"name_short":)" + nref("String") +
           R"(,"length":{"type":["string","null"],"pattern":"^[+-]?[0-9]+$"},"track_svg":)" + nref("String") + "}}"},
      {S + "Interface.RaceResult", R"({"type":"object","additionalProperties":{"type":"string"}})"},
      {S + "Interface.StatusChange", R"({"type":"object","properties":{"old":)" + nref("Event.Status") + R"(,"new":)" +
                                         nref("Event.Status") + R"(,"event_id":)" + nref("i64") + "}}"},

      // Operations of the intake, event, TV, driver and season endpoints.
      {path_key("/api/v2/events") + "/post",
       R"({"operationId":"post","requestBody":{"content":{"application/json":{"schema":)" + ref("Interface.Wrapper") +
           R"(}},"required":true},"responses":{"200":)" + bare("Success: an empty body, without a Content-Type") +
           R"(,"400":)" + text("The body could not be read or is not valid JSON") + R"(,"409":)" +
           text(R"(Refused in the present race state: \"No event is open\", \"Lap already stored\", )"
                R"(\"Event already stored\", \"Status change already stored\" or \"Track not stored\")") +
           R"(,"413":)" + text("The body is longer than 2097152 bytes") + R"(,"415":)" +
           text("The Content-Type is not a JSON media type") + R"(,"422":)" +
           text("The body does not decode into an event envelope, or an event's `event_id` (or a practice's "
                "`time`) is outside the calendar") +
           "}}"},
      {path_key("/api/v2/events") + "/get",
       R"({"operationId":"get_event","parameters":[)" +
           param("season", "query", false, ref("i16"), "Season ID, optional") + "," +
           param("driver", "query", false, ref("i16"), "Driver ID, optional") + "," +
           param("track", "query", false, ref("i16"), "Track ID, optional") + "," + PAGE + "," + LIMIT +
           R"(],"responses":{"200":)" + success(ref("PaginatedResult_Vec_entity.events.Event")) + R"(,"400":)" +
           QUERY_400 + "}}"},
      {path_key("/api/v3/event") + "/get", R"({"operationId":"get_event_v3","parameters":[)" +
                                               param("id", "query", true, ref("i64"), "Event ID, required") +
                                               R"(],"responses":{"200":)" + success(nref("EventExtended")) +
                                               R"(,"400":)" + QUERY_400 + "}}"},
      {path_key("/api/v2/tv_data") + "/get",
       R"({"operationId":"tv_data","responses":{"200":)" + success(ref("TvData")) + R"(,"503":)" +
           text(R"(No track is stored under the active track's id: \"Any set Track ID should be valid\")") + "}}"},
      {path_key("/api/v2/drivers") + "/get",
       R"({"operationId":"get_all","responses":{"200":)" + success(array(ref("entity.drivers.Driver"))) + "}}"},
      {path_key("/api/v2/driver/by-id/{driver}") + "/get",
       R"({"operationId":"get_by_id","parameters":[)" +
           param("driver", "path", true, ref("i16"), "Driver ID, if not supplied no data will be returned") +
           R"(],"responses":{"200":)" + success(ref("entity.drivers.Driver")) + R"(,"400":)" + text("Bad input") +
           R"(,"404":)" + NOT_FOUND + "}}"},
      {path_key("/api/v2/driver/by-name/{driver}") + "/get/responses",
       R"({"200":)" + success(ref("entity.drivers.Driver")) + R"(,"400":)" +
           bare(R"(Bad input: the text \"More than one driver with given name exists\", without a Content-Type, )"
                R"(when several drivers have the name; \"Invalid URL: Cannot parse `driver` as UTF-8\", as )"
                R"(text/plain, when the name is not UTF-8)") +
           R"(,"404":)" + NOT_FOUND + "}"},
      {path_key("/api/v2/driver/by-name/{driver}") + "/get/operationId", R"("get_by_name")"},
      {path_key("/api/v2/driver/by-name/{driver}") + "/get/parameters/0/in", R"("path")"},
      {path_key("/api/v2/driver/by-name/{driver}") + "/get/parameters/0/required", "true"},
      {path_key("/api/v2/driver/by-name/{driver}") + "/get/parameters/0/schema", STR},
      {path_key("/api/v2/season") + "/get",
       R"({"operationId":"get_season","parameters":[)" +
           param("id", "query", false, ref("i16"), "Season ID, returns latest season if not specified") +
           R"(],"responses":{"200":)" + success(nref("entity.seasons.Season")) + R"(,"400":)" + QUERY_400 + "}}"},
      {path_key("/api/v2/season/standings") + "/get",
       R"({"operationId":"get_standings","parameters":[)" +
           param("id", "query", false, ref("i16"), "Season ID, optional, uses latest Season if not specified") + "," +
           param("driver", "query", false, array(ref("i16")), "Driver ID, optional") + R"(],"responses":{"200":)" +
           success(array(ref("DriverSeasonStanding"))) + R"(,"400":)" + QUERY_400 + "}}"},

      // Operations of the lap, best-time and track endpoints.
      {path_key("/api/v2/track_best") + "/get",
       R"({"operationId":"get_track_best","parameters":[)" +
           param("track", "query", false, ref("i16"), "Track ID, defaults to whichever Track last provided data") +
           "," + COUNT + R"(],"responses":{"200":)" + success(array(ref("entity.best.Best"))) + R"(,"400":)" +
           QUERY_400 + "}}"},
      {path_key("/api/v2/driver_best") + "/get",
       R"({"operationId":"get_driver_best","parameters":[)" +
           param("track", "query", false, ref("i16"), "Track ID, if absent returns data for all tracks") + "," +
           param("event", "query", false, ref("i64"), "Event ID, if absent returns data for all events") + "," +
           param("driver", "query", true, ref("i16"), "Driver ID, if not supplied no data will be returned") + "," +
           COUNT + R"(],"responses":{"200":)" + success(array(ref("entity.best.Best"))) + R"(,"400":)" + QUERY_400 +
           "}}"},
      {path_key("/api/v2/lap") + "/get",
       R"({"operationId":"api_get_lap","parameters":[)" +
           param("event", "query", true, ref("i64"), "Event ID, if not supplied no data will be returned") + "," +
           param("driver", "query", true, ref("i16"), "Driver ID, if not supplied no data will be returned") + "," +
           param("lap", "query", true, ref("i16"), "Lap number, if not supplied no data will be returned") +
           R"(],"responses":{"200":)" + success(nref("entity.laps.Lap")) + R"(,"400":)" + QUERY_400 + R"(,"404":)" +
           NOT_FOUND + "}}"},
      {path_key("/api/v2/event_best") + "/get",
       R"({"operationId":"get_event_best","parameters":[)" +
           param("event", "query", true, ref("i64"), "Event ID, if not supplied no data will be returned") + "," +
           COUNT + R"(],"responses":{"200":)" + success(array(ref("entity.best.EventBest"))) + R"(,"400":)" +
           QUERY_400 + R"(,"404":)" + NOT_FOUND + "}}"},
      {path_key("/api/v2/track") + "/get",
       R"({"operationId":"get_track","parameters":[)" +
           param("track", "query", true, ref("i16"), "Track ID, if not supplied no data will be returned") +
           R"(],"responses":{"200":)" + success(ref("Track")) + R"(,"400":)" + QUERY_400 + R"(,"404":)" + NOT_FOUND +
           "}}"},
      {path_key("/api/v2/tracks") + "/get", R"({"operationId":"get_tracks","responses":{"200":)" +
                                                success(array(ref("Track"))) + R"(,"400":)" + text("Bad input") +
                                                R"(,"404":)" + NOT_FOUND + "}}"},
      {path_key("/api/v2/laps") + "/get", R"({"operationId":"api_get_laps","parameters":[)" +
                                              param("event", "query", false, ref("i64"), "Event ID, optional") + "," +
                                              param("driver", "query", false, ref("i16"), "Driver ID, optional") + "," +
                                              PAGE + "," + LIMIT + R"(],"responses":{"200":)" +
                                              success(ref("PaginatedResult_Vec_entity.laps.Lap")) + R"(,"400":)" +
                                              QUERY_400 + R"(,"404":)" + NOT_FOUND + "}}"},
  };

  // The tagged event: one object per tag, told apart by a one-value "enum".
  std::string one_of;
  // The alternatives are joined in the order of `tags`. The comparison of "oneOf" depends on that
  // order, so a new tag has to be inserted at the place it has in the variant, not simply at the
  // end.
  for (const auto& [tag, payload] : tags) {
    const std::string type = R"({"type":"string","enum":[")" + tag + R"("]})";
    // The first alternative gets no comma before it, as one_of is still empty then.
    one_of += one_of.empty() ? "" : ",";
    // A tag without payload requires "event_type" alone: "ui.reset" gives
    // {"type":"object","required":["event_type"],"properties":{"event_type":{"type":"string","enum":["ui.reset"]}}}.
    // With a payload, "event_data" comes first in "required", because the union's schema adds the
    // content member before the tag member.
    one_of += payload.empty()
                  ? R"({"type":"object","required":["event_type"],"properties":{"event_type":)" + type + "}}"
                  : R"({"type":"object","required":["event_data","event_type"],"properties":{"event_data":)" +
                        ref(payload) + R"(,"event_type":)" + type + "}}";
  }
  // Appended separately because its text is assembled in the loop above and cannot stand in the
  // initialiser list.
  t.push_back({S + "Interface.Event.Type", R"({"oneOf":[)" + one_of + "]}"});
  return t;
}

// Calls `f(pointer, key, value)` for every member of every object below `v`.
template <class F>
void walk(const bj::value& v, const std::string& at, F&& f) {
  // Goes depth first and reports a member before anything below it. `at` is the pointer of the
  // object that holds the member, not of the member itself. Elements of an array are not reported,
  // only searched for objects, and any other value ends the descent.
  if (const bj::object* o = v.if_object()) {
    for (const auto& m : *o) {
      std::string key(m.key());
      f(at, key, m.value());
      std::string escaped;
      // Escapes the key so that `at` can be handed back to find(). Replacing character by
      // character keeps the "~" of a freshly written "~1" from being escaped again.
      for (char c : key) escaped += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
      // `f` is passed on as an lvalue and not forwarded, since the following members still need
      // it.
      walk(m.value(), at + "/" + escaped, f);
    }
  } else if (const bj::array* a = v.if_array()) {
    // The index is the pointer step of an element, so the second parameter of an operation is
    // found below ".../parameters/1".
    for (std::size_t i = 0; i < a->size(); ++i) walk((*a)[i], at + "/" + std::to_string(i), f);
  }
}

// `v` must be an object. Boost.JSON keeps the members of a parsed object in the order of the text,
// so the result shows the order in which the document was written. Tests that do not care about
// that order sort the result first.
std::vector<std::string> keys_of(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

// Gives each test a router and a document that come from the same http_router call, so the two can
// be held against each other. The document is turned into text and parsed again: the tests see
// what a client would read, including the order of members that the document's own types might not
// reveal.
class ApiDocumentTest : public testsupport::PgTest {
 protected:
  void SetUp() override {
    // The base fixture is set up before params() is used to open the pool.
    PgTest::SetUp();
    auto pool = drive(ioc_, pg::Pool::create(ioc_.get_executor(), params()));
    auto [router, doc] = api::http_router(test_state(pool, ioc_));
    // router_ is an optional because the router can be built only here, once there is a pool to
    // make its state from. The tests use it without checking, relying on SetUp having filled it.
    router_.emplace(std::move(router));
    doc_ = bj::parse(openapi::to_json(doc));
  }

  // Returns null when nothing is found: the overload with an error code reports a failed lookup
  // instead of throwing, and the code itself is not needed. The result points into doc_ and is
  // valid as long as the fixture. The empty pointer names the whole document.
  const bj::value* find(const std::string& pointer) const {
    bj::error_code ec;
    return doc_.find_pointer(pointer, ec);
  }

  // Declared before router_ and therefore destroyed after it; the router's state is built with
  // this context.
  asio::io_context ioc_;
  std::optional<http::Router> router_;
  bj::value doc_;
};

}  // namespace

// Walks both: each route of the router has its operation under its path and method, and
// each operation of the document a route.
TEST_F(ApiDocumentTest, RoutesAndOperationsMatchOneForOne) {
  // Holds (path, method) pairs with the method in lower case, the same shape as `described` below,
  // so that the two sets can be compared directly.
  std::set<std::pair<std::string, std::string>> routed;
  for (const auto& [verb, path] : router_->routes()) {
    // Beast names the verbs in upper case ("GET"), while the document uses lower-case keys
    // ("get"). The name is copied into a string because it is changed in place.
    std::string method(boost::beast::http::to_string(verb));
    // The parameter is an unsigned char because std::tolower is undefined for negative values
    // other than EOF, which a plain char could hold.
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(routed.emplace(path, method).second) << method << " " << path << " routed twice";
  }
  std::set<std::pair<std::string, std::string>> described;
  // Collects the operation ids of the whole document, not of one path: an id may occur only once
  // across all of them.
  std::set<std::string> ids;
  for (const auto& [path, item] : doc_.at("paths").as_object()) {
    // Takes every member of a path item for a method. A member shared by the methods, such as
    // "parameters" at this level, would therefore count as an operation and fail the test.
    for (const auto& [method, op] : item.as_object()) {
      described.emplace(std::string(path), std::string(method));
      EXPECT_TRUE(ids.emplace(op.at("operationId").as_string()).second) << op.at("operationId");
    }
  }
  // Set equality works in both directions: a route without an operation fails here, and so does an
  // operation without a route.
  EXPECT_EQ(routed, described);
  // 15 paths carry 16 operations because "/api/v2/events" has both a get and a post. The fixed
  // counts also notice a route that disappears from the router and the document together, which
  // the comparison of the sets cannot. Adding an endpoint means raising them.
  EXPECT_EQ(doc_.at("paths").as_object().size(), 15u);
  EXPECT_EQ(described.size(), 16u);

  // The router answers another method on a documented path itself, listing what it routes.
  FakeContext put(http::verb::put, "/api/v2/events");
  http::Outcome out = drive(ioc_, router_->dispatch(put));
  // The outcome is a variant, and get_if gives null when it holds something other than a response.
  // The assertion then ends the test before the pointer is used.
  const auto* res = std::get_if<http::Response>(&out);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->result_int(), 405u);
  // The whole header value is compared, so the order of the methods counts. HEAD is listed
  // although the document has no "head" operation for this path.
  EXPECT_EQ((*res)[boost::beast::http::field::allow], "POST,GET,HEAD");
}

// Compares the component names without sorting them, since their written order is part of what is
// tested. Byte order puts upper case before lower case ("TvData" before "entity.best.Best"), "."
// before letters ("Event.Type" before "EventExtended") and "i16" before "i8", as "1" comes before
// "8". A new component has to be added to the list at its sorted place.
TEST_F(ApiDocumentTest, LayoutAndComponentMap) {
  std::vector<std::string> root = keys_of(doc_);
  // Sorted first, so the test leaves the order of the top-level members open and checks only which
  // ones there are.
  std::sort(root.begin(), root.end());
  EXPECT_EQ(root, (std::vector<std::string>{"components", "info", "openapi", "paths"}));
  // Schemas are the only kind of component allowed; shared parameters or responses under
  // "components" would fail here.
  EXPECT_EQ(keys_of(doc_.at("components")), std::vector<std::string>{"schemas"});

  // Exactly these components, written in byte order of their names.
  EXPECT_EQ(keys_of(doc_.at("components").at("schemas")),
            (std::vector<std::string>{"Car.Scale",
                                      "DriverSeasonStanding",
                                      "Event.Status",
                                      "Event.StatusChange",
                                      "Event.Type",
                                      "EventExtended",
                                      "Interface.Car.Info",
                                      "Interface.Driver.Info",
                                      "Interface.Event.Info",
                                      "Interface.Event.Type",
                                      "Interface.LapUpdate",
                                      "Interface.RaceResult",
                                      "Interface.StatusChange",
                                      "Interface.Track.Info",
                                      "Interface.Wrapper",
                                      "PaginatedResult_Vec_entity.events.Event",
                                      "PaginatedResult_Vec_entity.laps.Lap",
                                      "Pagination",
                                      "String",
                                      "TextStyle",
                                      "Track",
                                      "TvData",
                                      "entity.best.Best",
                                      "entity.best.EventBest",
                                      "entity.drivers.Driver",
                                      "entity.events.Event",
                                      "entity.laps.Lap",
                                      "entity.seasons.Season",
                                      "entity.tracks.Track",
                                      "i16",
                                      "i32",
                                      "i64",
                                      "i8",
                                      "u64"}));

  // The info block as the header gives it; the contact has a name only.
  const bj::object& info = doc_.at("info").as_object();
  EXPECT_EQ(info.at("title"), "quorvel-backend");
  // Pinned literally, so a change of the API's version has to be made here as well.
  EXPECT_EQ(info.at("version"), "0.11.5");
  EXPECT_EQ(info.at("description"), "API backend for my quorvel custom race site");
  EXPECT_EQ(keys_of(info.at("contact")), std::vector<std::string>{"name"});
  EXPECT_FALSE(info.contains("termsOfService"));
}

// Keyed maps in byte order, one content entry each, and every reference resolving.
TEST_F(ApiDocumentTest, MapsAreSortedAndReferencesResolve) {
  const bj::object& components = doc_.at("components").at("schemas").as_object();
  std::size_t refs = 0;
  // True when the keys rise strictly: is_sorted alone accepts equal neighbours, which
  // adjacent_find rules out. Strings compare byte by byte, without regard to a locale.
  auto sorted = [](const bj::value& v) {
    const std::vector<std::string> k = keys_of(v);
    return std::is_sorted(k.begin(), k.end()) && std::adjacent_find(k.begin(), k.end()) == k.end();
  };
  // Checked here because the callback below looks at the order of "properties" and "responses"
  // only. The order of the component map is covered by the LayoutAndComponentMap test.
  EXPECT_TRUE(sorted(doc_.at("paths")));
  walk(doc_, "", [&](const std::string& at, const std::string& key, const bj::value& v) {
    // Keys of the keyed maps are names (a property may be called "title"), not keywords.
    const bool name = at.ends_with("/properties") || at == "/components/schemas" || at == "/paths" ||
                      at.ends_with("/responses") || at.ends_with("/content") || at.starts_with("/info");
    // Leaves the callback for this one member; walk() still descends into its value. A property
    // called "title" is passed over at ".../properties", yet a "title" keyword inside that
    // property's schema is still found.
    if (name) return;
    if (key == "$ref") {
      ++refs;
      const std::string target(v.as_string());
      const std::string prefix = "#/components/schemas/";
      // rfind with position 0 tests for a prefix. The assertion returns from the callback and not
      // from the test, so the walk goes on with the next member.
      ASSERT_EQ(target.rfind(prefix, 0), 0u) << at;
      // What follows the prefix is the component's name: "#/components/schemas/i16" leaves "i16".
      EXPECT_TRUE(components.contains(target.substr(prefix.size()))) << at << " -> " << target;
      // `at` is the object that holds the "$ref", already escaped by walk(), so find() reaches it.
      // A nullable reference passes as well: its null schema is a neighbour in the "oneOf" array,
      // not a member beside "$ref".
      EXPECT_EQ(find(at)->as_object().size(), 1u) << at << ": a reference has no other member";
    }
    // Looks at the map under the key as a whole. Its single entries arrive in later calls and are
    // passed over by the check for names above.
    if (key == "properties" || key == "responses") {
      EXPECT_TRUE(sorted(v)) << at << "/" << key;
    }
    // Applies to request bodies and answers alike: where there is a "content", it names exactly
    // one media type.
    if (key == "content") {
      EXPECT_EQ(v.as_object().size(), 1u) << at;
    }
    // None of these keywords may occur where a keyword can stand. The "example" of the page
    // parameter is reported at "/paths/~1api~1v2~1events/get/parameters/3", which contains
    // "/parameters/" and is let through.
    for (const char* absent : {"title", "example", "default", "discriminator", "tags", "summary", "servers", "security",
                               "style", "explode", "deprecated", "$schema"}) {
      // A parameter carries its own "example"; nothing else does.
      if (key == absent && !(key == "example" && at.find("/parameters/") != std::string::npos))
        ADD_FAILURE() << at << " has " << key;
    }
    // Descriptions belong to parameters, answers and the info block; the components are to have
    // none.
    if (key == "description" && at.rfind("/components", 0) == 0) ADD_FAILURE() << at << " has a description";
    // The race result is the one object that is open to arbitrary keys, with text values. A second
    // type written as a map would have to be allowed for here.
    if (key == "additionalProperties") {
      EXPECT_EQ(at, "/components/schemas/Interface.RaceResult") << "additionalProperties at " << at;
    }
  });
  // Keeps the test from passing without having seen any reference, for instance if the walk
  // stopped early. It is a lower bound, so new references need no change here.
  EXPECT_GT(refs, 50u);
}

// Reports each row on its own and goes on, so a single run shows all rows that differ. The
// comparison ignores the order of object members, which is why the written order is tested
// separately after the loop.
TEST_F(ApiDocumentTest, PointerTable) {
  for (const Expectation& e : expectations()) {
    const bj::value* got = find(e.pointer);
    if (!got) {
      ADD_FAILURE() << e.pointer << " is missing";
      // Skips the comparison, which would dereference the null pointer.
      continue;
    }
    // The expected text is parsed, so its spacing does not matter. Text that is not valid JSON
    // makes the parser throw, which ends the whole test and not just this row.
    EXPECT_EQ(*got, bj::parse(e.json)) << e.pointer << "\n  got:  " << bj::serialize(*got) << "\n  want: " << e.json;
  }

  // The orders the maps are written in, whatever the field order of the type.
  const std::string S = "/components/schemas/";
  // Also fixes the exact set of properties, which the single rows for this component leave open.
  EXPECT_EQ(keys_of(*find(S + "entity.drivers.Driver/properties")),
            (std::vector<std::string>{"id", "name", "name_short", "picture", "start_no", "start_no_color_background",
                                      "start_no_color_border", "start_no_color_text", "start_no_text_style"}));
  // The sorted keys differ from the field order: "required" of this component begins with "track",
  // whereas its properties begin with "drivers".
  EXPECT_EQ(keys_of(*find(S + "TvData/properties")),
            (std::vector<std::string>{"drivers", "event", "event_state", "laps", "track"}));
  // Here too "required" starts with "track" and "sector", while the written properties start with
  // "driver".
  EXPECT_EQ(keys_of(*find(S + "entity.best.Best/properties")),
            (std::vector<std::string>{"driver", "event", "lap", "sector", "time", "track"}));
  // Status codes are text keys, so they are ordered as strings.
  EXPECT_EQ(keys_of(*find(path_key("/api/v2/lap") + "/get/responses")),
            (std::vector<std::string>{"200", "400", "404"}));
  // The pointer is what path_key("/api/v2/events") gives. The table has a row for each of the two
  // methods but would not notice a third. The keys are sorted first, which leaves their written
  // order open.
  std::vector<std::string> methods = keys_of(*find("/paths/~1api~1v2~1events"));
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods, (std::vector<std::string>{"get", "post"}));
}

// GET "/api/openapi.json" sends the one buffer it was given: nothing is serialised or
// copied per request.
TEST(DocumentRoute, ServesThePreSerialisedBuffer) {
  // Needs neither the fixture nor a database, because this router is built from a text alone.
  asio::io_context ioc;
  // A short text is enough, as the route passes it on without reading it as a document. The string
  // sits behind a shared pointer, so handing the pointer to the router leaves the characters at
  // the same address, and the test keeps its own share for the comparison below.
  auto text = std::make_shared<const std::string>(R"({"openapi":"3.1.0"})");
  const http::Router router = document_routes::router(text);
  // The second request shows that the first one did not use up the buffer, as moving it into the
  // response would have done.
  for (int i = 0; i < 2; ++i) {
    FakeContext ctx(http::verb::get, "/api/openapi.json");
    http::Outcome out = drive(ioc, router.dispatch(ctx));
    const auto* res = std::get_if<http::Response>(&out);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ((*res)[boost::beast::http::field::content_type], "application/json");
    // Compares addresses and not contents: a copy with equal text would fail.
    EXPECT_EQ(res->body().view().data(), text->data());
  }
}
