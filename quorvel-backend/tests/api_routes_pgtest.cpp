/*
 * Checks that one table of routes yields both a request router and an OpenAPI document, and pins
 * the text of the served document's header and of the track operations. Hand-made tables pair
 * paths with one probe handler and with small functions returning operations and schemas;
 * api::assemble turns them into a router and a document, which the tests question through fake
 * requests and lookups. The fixture's state starts with active track id 7, so that number in a
 * body shows which state the handler read. The last test uses neither fixture nor router.
 */
#include "api/routes.hpp"
#include "api/tracks/operations.hpp"
#include "drive.hpp"
#include "fake_context.hpp"
#include "test_state.hpp"

#include <testsupport/pg_cluster.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Answers with the active track id of the state copy it was handed.
asio::awaitable<http::Outcome> probe(AppState state, http::Context& ctx) {
  // The state is a by-value parameter and so lives in the coroutine frame; ctx is only a reference
  // and must outlive the awaited call.
  co_return http::text(http::status::ok, std::string(ctx.path()) + " " + std::to_string(state.active_track_id.get()));
}

// Operations made here differ only in their id, so the id found under a path and method tells
// which table row put it there.
openapi::Operation op_named(const char* id) {
  openapi::Operation op;
  op.operation_id = id;
  op.responses.insert("200", openapi::Response::with("Success", "text/plain", openapi::Schema::string()));
  return op;
}
openapi::Operation post_op() { return op_named("post"); }
openapi::Operation get_op() { return op_named("get_event"); }
openapi::Operation other_op() { return op_named("other"); }

// The description is the only difference between these schemas, so comparing two of them tells
// which one was stored under a shared name.
openapi::Schema titled(const char* title) { return openapi::Schema::object().with_description(title); }
openapi::Schema best_from_track() { return titled("track best"); }
openapi::Schema best_from_driver() { return titled("driver best"); }
void no_refs(openapi::SchemaList&) {}
void post_schemas(openapi::SchemaList& l) {
  l.emplace_back("i64", openapi::Schema::integer("int64"));
  l.emplace_back("Best", best_from_track());
}
// Reuses the name "Best" from post_schemas with a different schema, so the order of the routes
// decides which one survives.
void get_schemas(openapi::SchemaList& l) { l.emplace_back("Best", best_from_driver()); }
void other_schemas(openapi::SchemaList& l) { l.emplace_back("Other", titled("other")); }

class RouteTableTest : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    auto pool = drive(ioc_, pg::Pool::create(ioc_.get_executor(), params()));
    state_.emplace(test_state(pool, ioc_, 7));
  }

  // Status and body of one request through the router.
  std::pair<unsigned, std::string> call(const http::Router& router, http::verb method, std::string_view target) {
    // ctx is a local that the handler sees by reference; this works because drive returns the
    // finished outcome before call() ends.
    FakeContext ctx(method, target);
    http::Outcome out = drive(ioc_, router.dispatch(ctx));
    // An outcome that holds no Response becomes status 0, which matches none of the expected
    // codes.
    auto* res = std::get_if<http::Response>(&out);
    if (!res) return {0, ""};
    // The body is copied into a string because a view into it would dangle once out is destroyed.
    return {res->result_int(), std::string(res->body().view())};
  }

  // Declared before state_ so that it is destroyed after it: the state is built from this context
  // and from a pool running on its executor.
  asio::io_context ioc_;
  // Optional because the state can only be built once SetUp has a pool.
  std::optional<AppState> state_;
};

}  // namespace

TEST_F(RouteTableTest, DocumentHeader) {
  auto [router, doc] = api::http_router(*state_);
  const bj::value v = bj::parse(openapi::to_json(doc));
  const bj::object& root = v.as_object();
  EXPECT_EQ(root.at("openapi"), "3.1.0");
  // Compared as serialised text, so the order of the members counts as well as their values, and a
  // new version number has to be changed here too.
  EXPECT_EQ(bj::serialize(root.at("info")),
            R"({"title":"quorvel-backend","description":"API backend for my quorvel custom race site",)"
            R"("contact":{"name":"quorvel maintainers"},"license":{"name":"MIT","identifier":"MIT"},)"
            R"("version":"0.11.5"})");
  // Unset parts must be missing altogether, not written as null or as empty lists.
  for (const char* absent : {"servers", "tags", "security", "externalDocs"})
    EXPECT_FALSE(root.contains(absent)) << absent;
}

TEST_F(RouteTableTest, RegistrationsFillRouterAndDocumentTogether) {
  // "Best" is supplied four times in all: track then driver here, then track by the POST row and
  // driver by the GET row. The second entry also shows that a null reference function is accepted,
  // while the third brings in "Ref" through its own.
  const api::Component components[] = {
      {"Best", best_from_track, no_refs},
      {"Best", best_from_driver, nullptr},
      {"Only", best_from_track, [](openapi::SchemaList& l) { l.emplace_back("Ref", titled("ref")); }},
  };
  // POST has to stay above GET for the "Best" check below. The last row has neither operation nor
  // schemas, which is why four rows on three paths give only two documented paths.
  const api::Route routes[] = {
      {"/api/v2/events", http::verb::post, probe, post_op, post_schemas},
      {"/api/v2/events", http::verb::get, probe, get_op, get_schemas},
      {"/api/v2/driver/by-id/{driver}", http::verb::get, probe, other_op, other_schemas},
      {"/api/v2/undescribed", http::verb::get, probe, nullptr, nullptr},
  };
  auto [router, doc] = api::assemble(*state_, components, routes);

  // One path item with both methods; the undescribed route is served but not documented.
  ASSERT_EQ(doc.paths.size(), 2u);
  const openapi::PathItem* events = doc.paths.find("/api/v2/events");
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(events->get(openapi::Method::post)->operation_id, "post");
  EXPECT_EQ(events->get(openapi::Method::get)->operation_id, "get_event");
  // A method without an operation gives a null pointer, so the two dereferences above rely on both
  // rows having been registered.
  EXPECT_EQ(events->get(openapi::Method::put), nullptr);

  // Later inserts win: the GET's list put the driver schema back over the POST's.
  EXPECT_EQ(*doc.components.schemas.find("Best"), best_from_driver());
  for (const char* name : {"i64", "Only", "Ref", "Other"})
    EXPECT_NE(doc.components.schemas.find(name), nullptr) << name;

  // Every handler gets the state; other methods on a known path get 405; the rest falls back.
  EXPECT_EQ(call(router, http::verb::post, "/api/v2/events"),
            (std::pair<unsigned, std::string>{200, "/api/v2/events 7"}));
  // The query string takes no part in matching the route.
  EXPECT_EQ(call(router, http::verb::get, "/api/v2/events?page=1").first, 200u);
  EXPECT_EQ(call(router, http::verb::get, "/api/v2/driver/by-id/3").second, "/api/v2/driver/by-id/3 7");
  EXPECT_EQ(call(router, http::verb::get, "/api/v2/undescribed").first, 200u);
  EXPECT_EQ(call(router, http::verb::put, "/api/v2/events").first, 405u);
  // The 405 rule holds for a path matched through its {driver} parameter too, not just for literal
  // paths.
  EXPECT_EQ(call(router, http::verb::post, "/api/v2/driver/by-id/3").first, 405u);
  EXPECT_EQ(call(router, http::verb::get, "/api/v2/nothing"), (std::pair<unsigned, std::string>{404, ""}));
}

TEST_F(RouteTableTest, HandlersShareTheOneState) {
  const api::Route routes[] = {{"/p", http::verb::get, probe, nullptr, nullptr}};
  auto [router, doc] = api::assemble(*state_, {}, routes);
  // Set after the router was assembled: the handler still answers 12 rather than 7, so its state
  // shares the value instead of keeping a snapshot.
  state_->active_track_id.set(12);
  EXPECT_EQ(call(router, http::verb::get, "/p").second, "/p 12");
}

TEST_F(RouteTableTest, BrokenTablesAreRefused) {
  // Path and method together form the key. The differing operations do not make the second row
  // acceptable, whereas GET and POST on one path are fine.
  const api::Route twice[] = {
      {"/a", http::verb::get, probe, get_op, nullptr},
      {"/a", http::verb::get, probe, other_op, nullptr},
  };
  EXPECT_THROW(api::assemble(*state_, {}, twice), std::invalid_argument);
  // A path has to begin with a slash; the empty path below fails as well.
  const api::Route relative[] = {{"a", http::verb::get, probe, nullptr, nullptr}};
  EXPECT_THROW(api::assemble(*state_, {}, relative), std::invalid_argument);
  const api::Route empty[] = {{"", http::verb::get, probe, nullptr, nullptr}};
  EXPECT_THROW(api::assemble(*state_, {}, empty), std::invalid_argument);
}

TEST(TrackOperations, AsTheRouteTableDescribesThem) {
  openapi::Document doc;
  // The operation is derived from the handler named as template argument, so no router, state or
  // request is needed.
  doc.add_operation("/t", openapi::Method::get, api::operation_of<api::tracks::operations::get_track>());
  doc.add_operation("/ts", openapi::Method::get, api::operation_of<api::tracks::operations::get_tracks>());
  const bj::value v = bj::parse(openapi::to_json(doc));
  const bj::object& track = v.at("paths").at("/t").at("get").as_object();
  EXPECT_EQ(track.at("operationId"), "get_track");
  // Fatal on mismatch, because the next line reads element 0.
  ASSERT_EQ(track.at("parameters").as_array().size(), 1u);
  const bj::object& p = track.at("parameters").at(0).as_object();
  EXPECT_EQ(p.at("name"), "track");
  EXPECT_EQ(p.at("in"), "query");
  EXPECT_EQ(p.at("required"), true);
  EXPECT_EQ(p.at("description"), "Track ID, if not supplied no data will be returned");
  // The schema is referred to by name, although nothing has added an i16 component to this
  // document.
  EXPECT_EQ(bj::serialize(p.at("schema")), R"({"$ref":"#/components/schemas/i16"})");
  EXPECT_EQ(
      bj::serialize(track.at("responses")),
      R"({"200":{"description":"Success","content":{"application/json":{"schema":{"$ref":"#/components/schemas/Track"}}}},)"
      R"("400":{"description":"The query string is refused: \"Failed to deserialize query string: \" and the reason, )"
      R"(such as \"missing field `id`\" or \"id: invalid digit found in string\"",)"
      R"("content":{"text/plain":{"schema":{"type":"string","pattern":"^Failed to deserialize query string: "}}}},)"
      R"("404":{"description":"Not found: the text \"Not Found\", without a Content-Type"}})");
  for (const char* absent : {"summary", "description", "requestBody", "tags"}) EXPECT_FALSE(track.contains(absent));

  const bj::object& tracks = v.at("paths").at("/ts").at("get").as_object();
  EXPECT_EQ(tracks.at("operationId"), "get_tracks");
  // An operation without parameters leaves the key out instead of writing an empty array.
  EXPECT_FALSE(tracks.contains("parameters"));
  EXPECT_EQ(
      bj::serialize(tracks.at("responses")),
      R"({"200":{"description":"Success","content":{"application/json":{"schema":{"type":"array","items":{"$ref":"#/components/schemas/Track"}}}}},)"
      R"("400":{"description":"Bad input","content":{"text/plain":{"schema":{"type":"string"}}}},)"
      R"("404":{"description":"Not found: the text \"Not Found\", without a Content-Type"}})");
}
