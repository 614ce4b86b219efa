/*
 * Checks to_json in two ways: against an exact expected text, and by giving the written file to
 * outside OpenAPI validators. sample builds the document for both, so a change to it needs the
 * same change in the expected text. The validator tests use a fixture that owns a temporary
 * directory: write stores the JSON there, and node_validate or python_validate runs a command on
 * that file through run and returns its exit status. Each of these tests first wants the sample
 * accepted, then wants a copy with one broken reference refused.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "openapi/openapi.hpp"

namespace {

namespace fs = std::filesystem;
using openapi::Document;
using openapi::Method;
using openapi::Operation;
using openapi::Parameter;
using openapi::ParameterIn;
using openapi::Response;
using openapi::Schema;
using openapi::Type;

Schema ref(const char* name) { return Schema::reference(name); }

// A document that uses every construct of the model once or more.
Document sample() {
  Document doc;
  // The order of these assignments has no effect on the output: description is set after version
  // here but written before it.
  doc.info.title = "quorvel-backend";
  doc.info.version = "0.11.5";
  doc.info.description = "API backend";
  doc.info.contact = openapi::Contact{"quorvel maintainers"};
  doc.info.license = openapi::License{"MIT", "MIT"};

  doc.add_schema("i16", Schema::integer("int32"));
  doc.add_schema("i64", Schema::integer("int64"));
  // A minimum of zero shows that a bound is written when it is set, even if its value is 0.
  doc.add_schema("u64", Schema::integer("int64").with_minimum(0));
  doc.add_schema("String", Schema::string());
  doc.add_schema("Event.Status", Schema::string_enum({"ended", "running"}));

  // Covers the forms of nullable: the string and the array get null added to their type, while the
  // reference becomes a oneOf. In the output "required" keeps the order of these calls,
  // total_time, event_id, sector_times, but the properties are sorted by name.
  Schema lap = Schema::object();
  lap.property("total_time", Schema::integer("int32"), true)
      .property("event_id", Schema::integer("int64"), true)
      .property("sector_times", Schema::array(Schema::integer("int32")), true)
      .property("name_short", Schema::nullable(Schema::string()), false)
      .property("driver_ids", Schema::nullable(Schema::array(Schema::integer("int32"))), false)
      .property("state", Schema::nullable(ref("Event.Status")), false);
  doc.add_schema("entity.laps.Lap", lap);

  // A tuple alone refuses a third element but would accept a shorter array, so the item bounds of
  // 2 fix the length at exactly two.
  Schema standings = Schema::object();
  standings.property(
      "standings",
      Schema::array(
          Schema::tuple({Schema::integer("int32"), Schema::integer("int32")}).with_min_items(2).with_max_items(2)),
      true);
  doc.add_schema("EventExtended", Schema::all_of_these({ref("entity.laps.Lap"), standings}));

  // Has no named properties, so any name is allowed as long as its value is a string.
  Schema result = Schema::object();
  result.additional_properties = Schema::string();
  doc.add_schema("Interface.RaceResult", result);

  Schema tagged = Schema::object();
  tagged.property("event_data", ref("Interface.RaceResult"), true)
      .property("event_type", Schema::string_enum({"event.end"}), true);
  // oneOf demands that exactly one alternative match. Both require event_type and each allows a
  // different single value, so no object can match both.
  doc.add_schema(
      "Interface.Event.Type",
      Schema::one_of_these({tagged, Schema::object().property("event_type", Schema::string_enum({"ui.reset"}), true)}));
  // A pattern applies to strings only, so adding null to the type is enough and no oneOf wrapper
  // is needed.
  doc.add_schema("Digits", Schema::nullable(Schema::string().with_pattern("^[0-9]+$")));
  doc.add_schema("Described",
                 Schema::string().with_description("a described text").with_example("x").with_example(std::int64_t{3}));

  Operation post;
  post.operation_id = "post";
  // Sets the optional body first, because the next lines reach through it and an empty optional
  // must not be dereferenced.
  post.request_body = openapi::RequestBody{};
  post.request_body->required = true;
  post.request_body->content.insert("application/json", {ref("Interface.Event.Type")});
  post.responses.insert("200", Response::with("Success", "text/plain", Schema::string()));
  post.responses.insert("202", Response::without_content("Taken, with an empty body"));
  // Post is added before get, yet the expected text lists get first, since to_json goes by the
  // order of Method.
  doc.add_operation("/api/v2/events", Method::post, post);

  Operation laps;
  laps.operation_id = "api_get_laps";
  laps.description = "Paged laps";
  // The values are name, place, description, required, schema and example. An empty pair of braces
  // leaves an optional one unset, so this parameter has no "example" in the output.
  laps.parameters.push_back(Parameter{"event", ParameterIn::query, "Event ID, optional", false, ref("i64"), {}});
  laps.parameters.push_back(Parameter{"limit", ParameterIn::query, "Page size", false,
                                      Schema::integer("int32").with_maximum(1000).with_minimum(1), std::int64_t{100}});
  laps.parameters.push_back(Parameter{"driver", ParameterIn::query, {}, false, Schema::array(ref("i16")), {}});
  // Inserted as 404, 200, 400 so that the expected 200, 400, 404 proves the sorting.
  laps.responses.insert("404", Response::with("Not found", "text/plain", Schema::string()));
  laps.responses.insert("200", Response::with("Success", "application/json", Schema::nullable(ref("EventExtended"))));
  laps.responses.insert("400", Response::with("Bad input", "text/plain", Schema::string()));
  doc.add_operation("/api/v2/events", Method::get, laps);

  Operation by_id;
  by_id.operation_id = "get_by_id";
  // Marked optional by mistake: a path parameter is written as required all the same.
  by_id.parameters.push_back(Parameter{"driver", ParameterIn::path, "Driver ID", false, ref("i16"), {}});
  by_id.responses.insert("200", Response::with("Success", "application/json", ref("entity.laps.Lap")));
  doc.add_operation("/api/v2/driver/by-id/{driver}", Method::get, by_id);
  return doc;
}

TEST(OpenapiWrite, ExactText) {
  // Keyed maps in byte order, "content" in insertion order, members in OpenAPI's order,
  // integer bounds without a fraction, a boolean schema as a bare `false`, a response
  // without content as its description alone.
  const std::string expected =
      R"({"openapi":"3.1.0",)"
      R"("info":{"title":"quorvel-backend","description":"API backend","contact":{"name":"quorvel maintainers"},)"
      R"("license":{"name":"MIT","identifier":"MIT"},"version":"0.11.5"},)"
      R"("paths":{)"
      R"("/api/v2/driver/by-id/{driver}":{"get":{"operationId":"get_by_id","parameters":[)"
      R"({"name":"driver","in":"path","description":"Driver ID","required":true,"schema":{"$ref":"#/components/schemas/i16"}}],)"
      R"("responses":{"200":{"description":"Success","content":{"application/json":{"schema":{"$ref":"#/components/schemas/entity.laps.Lap"}}}}}}},)"
      R"("/api/v2/events":{"get":{"description":"Paged laps","operationId":"api_get_laps","parameters":[)"
      R"({"name":"event","in":"query","description":"Event ID, optional","required":false,"schema":{"$ref":"#/components/schemas/i64"}},)"
      R"({"name":"limit","in":"query","description":"Page size","required":false,"schema":{"type":"integer","format":"int32","maximum":1000,"minimum":1},"example":100},)"
      R"({"name":"driver","in":"query","required":false,"schema":{"type":"array","items":{"$ref":"#/components/schemas/i16"}}}],)"
      R"("responses":{"200":{"description":"Success","content":{"application/json":{"schema":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/EventExtended"}]}}}},)"
      R"("400":{"description":"Bad input","content":{"text/plain":{"schema":{"type":"string"}}}},)"
      R"("404":{"description":"Not found","content":{"text/plain":{"schema":{"type":"string"}}}}}},)"
      R"("post":{"operationId":"post","requestBody":{"content":{"application/json":{"schema":{"$ref":"#/components/schemas/Interface.Event.Type"}}},"required":true},)"
      R"("responses":{"200":{"description":"Success","content":{"text/plain":{"schema":{"type":"string"}}}},"202":{"description":"Taken, with an empty body"}}}}},)"
      R"("components":{"schemas":{)"
      R"("Described":{"description":"a described text","type":"string","examples":["x",3]},)"
      R"("Digits":{"type":["string","null"],"pattern":"^[0-9]+$"},)"
      R"("Event.Status":{"type":"string","enum":["ended","running"]},)"
      R"("EventExtended":{"allOf":[{"$ref":"#/components/schemas/entity.laps.Lap"},{"type":"object","required":["standings"],)"
      R"("properties":{"standings":{"type":"array","items":{"type":"array","items":false,"prefixItems":[{"type":"integer","format":"int32"},{"type":"integer","format":"int32"}],"maxItems":2,"minItems":2}}}}]},)"
      R"("Interface.Event.Type":{"oneOf":[{"type":"object","required":["event_data","event_type"],"properties":{"event_data":{"$ref":"#/components/schemas/Interface.RaceResult"},"event_type":{"type":"string","enum":["event.end"]}}},)"
      R"({"type":"object","required":["event_type"],"properties":{"event_type":{"type":"string","enum":["ui.reset"]}}}]},)"
      R"("Interface.RaceResult":{"type":"object","additionalProperties":{"type":"string"}},)"
      R"("String":{"type":"string"},)"
      R"("entity.laps.Lap":{"type":"object","required":["total_time","event_id","sector_times"],"properties":{)"
      R"("driver_ids":{"type":["array","null"],"items":{"type":"integer","format":"int32"}},)"
      R"("event_id":{"type":"integer","format":"int64"},)"
      R"("name_short":{"type":["string","null"]},)"
      R"("sector_times":{"type":"array","items":{"type":"integer","format":"int32"}},)"
      R"("state":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/Event.Status"}]},)"
      R"("total_time":{"type":"integer","format":"int32"}}},)"
      R"("i16":{"type":"integer","format":"int32"},)"
      R"("i64":{"type":"integer","format":"int64"},)"
      R"("u64":{"type":"integer","format":"int64","minimum":0}}}})";
  // The raw pieces above join into one string without line breaks, so even an added space or a
  // final newline in the output fails the test.
  EXPECT_EQ(openapi::to_json(sample()), expected);
}

TEST(OpenapiWrite, EmptyDocument) {
  // No components member without schemas; "paths" is always there.
  Document doc;
  // Sets just the two info members that are always written; the unset description, contact and
  // license must be absent, not null.
  doc.info.title = "t";
  doc.info.version = "1";
  EXPECT_EQ(openapi::to_json(doc), R"({"openapi":"3.1.0","info":{"title":"t","version":"1"},"paths":{}})");
}

// Runs a shell command, returns its exit status and collects its output.
int run(const std::string& command, std::string& output) {
  // Callers reuse one string for several commands, so the text of an earlier run must not remain
  // in it.
  output.clear();
  // popen with "r" captures standard output only. Joining standard error to it brings in the error
  // messages too, which python_validate searches and the tests print on failure.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  // Chunks are appended by length since fread adds no terminating zero. Reading until the end
  // before pclose lets a command with long output finish writing.
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  // pclose waits for the command and returns a wait status, not the exit code, so the macros have
  // to unpack it. A result of -1 means that the command could not be started or did not exit
  // normally.
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test its own directory and hides how the validators are called. Both validate methods
// return 0 for an accepted file and -2 when the tool is not installed, a value no exit status can
// have, so a missing tool can be told from a refusal.
class OpenapiValidators : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time apart; with a shared
    // directory, the TearDown of one could delete the files of another.
    dir_ = fs::temp_directory_path() / ("openapi_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    // Without the variable the current directory counts as the source root, so the Node validator
    // is found only when the test is started from there.
    const char* src = std::getenv("QUORVEL_SOURCE_DIR");
    source_ = src ? fs::path(src) : fs::path(".");
  }
  // Runs after a failed assertion as well, so the directory does not stay behind.
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary that is flushed and closed at the end of its statement, so the file
  // is complete before its path reaches a validator. Writing the same name again replaces the
  // file.
  fs::path write(const std::string& name, const Document& doc) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << openapi::to_json(doc);
    return p;
  }

  // Node validator; its result also reports references that do not resolve.
  int node_validate(const fs::path& file, std::string& out) {
    const fs::path cli = source_ / "node_modules/@seriousme/openapi-schema-validator/bin/validate-api-cli.js";
    // Checked beforehand because node would also exit with an error for a missing script, which
    // would look like a refused document.
    if (!fs::exists(cli)) return -2;
    return run("node '" + cli.string() + "' '" + file.string() + "'", out);
  }

  int python_validate(const fs::path& file, std::string& out) {
    const int rc = run("python3 -m openapi_spec_validator '" + file.string() + "'", out);
    // 127 is the shell's status for a command it cannot find, here python3 itself. When Python
    // runs but lacks the module, its status is an ordinary failure, so the message text has to
    // tell the two apart.
    if (out.find("No module named") != std::string::npos || rc == 127) return -2;
    return rc;
  }

  fs::path dir_;
  fs::path source_;
};

TEST_F(OpenapiValidators, NodeValidatorAcceptsSample) {
  std::string out;
  const fs::path good = write("good.json", sample());
  const int rc = node_validate(good, out);
  // FAIL leaves the test at once. That matters for the last check, which accepts any nonzero
  // result and would be met by -2 without a validator having run.
  if (rc == -2) FAIL() << "@seriousme/openapi-schema-validator missing under " << source_ << "; run scripts/setup";
  EXPECT_EQ(rc, 0) << out;

  // The check has teeth: a dangling reference is refused.
  Document bad = sample();
  // The rest of the document equals the accepted sample, so a refusal can come only from this
  // reference.
  bad.add_schema("Dangling", Schema::reference("NoSuchComponent"));
  EXPECT_NE(node_validate(write("bad.json", bad), out), 0) << out;
}

TEST_F(OpenapiValidators, PythonValidatorAcceptsSample) {
  std::string out;
  const fs::path good = write("good.json", sample());
  const int rc = python_validate(good, out);
  // A missing Python module skips the test, whereas a missing Node validator fails its test.
  // Skipping also returns here, before -2 could pass as a refusal below.
  if (rc == -2) GTEST_SKIP() << "python3 cannot import openapi_spec_validator; check skipped";
  EXPECT_EQ(rc, 0) << out;

  // Repeats the broken reference for this validator, to show that its exit status of 0 above
  // depends on the content of the file.
  Document bad = sample();
  bad.add_schema("Dangling", Schema::reference("NoSuchComponent"));
  EXPECT_NE(python_validate(write("bad.json", bad), out), 0) << out;
}

}  // namespace
