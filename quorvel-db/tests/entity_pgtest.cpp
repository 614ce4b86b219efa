// Rows through the eleven entities on the migrated schema: insert and read back, updates
// of set slots only, and the row reader's errors.

#include <gtest/gtest.h>

#include "db_test.hpp"
#include "quorvel_db/entity/cars.hpp"
#include "quorvel_db/entity/driver_best.hpp"
#include "quorvel_db/entity/driver_car.hpp"
#include "quorvel_db/entity/drivers.hpp"
#include "quorvel_db/entity/event_best.hpp"
#include "quorvel_db/entity/event_state_history.hpp"
#include "quorvel_db/entity/events.hpp"
#include "quorvel_db/entity/laps.hpp"
#include "quorvel_db/entity/seasons.hpp"
#include "quorvel_db/entity/track_best.hpp"
#include "quorvel_db/entity/tracks.hpp"

namespace {

namespace e = quorvel_db::entity;
namespace asio = boost::asio;

// Gives each test the fully migrated schema before its body runs. The tests rely on starting with
// empty tables: round_trip compares a table's whole content, and the season test expects the
// identity to begin at 1.
class EntityTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    auto r = migrate();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a broken migration shows up
    // here and not as a string of missing-table errors.
    ASSERT_TRUE(r) << r.error().message();
  }
};

// Inserts the row, expects it back from the insert and as the table's only row.
template <class E>
asio::awaitable<void> round_trip(const pg::Pool& pool, const typename E::Model& model) {
  // A model turned into an ActiveModel brings all its values to an insert, while in an update the
  // same conversion marks nothing as changed; UpdateWritesOnlyTheSetSlots depends on that second
  // half.
  auto stored = co_await orm::insert<E>(pool, orm::ActiveModel<typename E::Model>(model));
  // The ASSERT macros leave the function with a plain return, which a coroutine does not allow.
  // The checks here are therefore EXPECT, each followed by an if that guards the dereference.
  EXPECT_TRUE(stored) << E::table_name << ": " << stored.error().message();
  if (stored) {
    EXPECT_EQ(*stored, model) << E::table_name;
  }
  auto rows = co_await orm::find<E>().all(pool);
  EXPECT_TRUE(rows) << E::table_name;
  if (rows) {
    // The vector has one element, so a leftover or duplicate row fails the comparison as well as a
    // wrong value.
    EXPECT_EQ(*rows, std::vector{model}) << E::table_name;
  }
}

TEST_F(EntityTest, EveryEntityRoundTrips) {
  // Too large for 32 bits, so a column or field narrower than bigint on the way would show up in
  // each entity that stores it.
  const std::int64_t event = 1700000000123;
  // -32768 is the lowest smallint, and the name carries quotes, a backslash and a newline to show
  // that text comes back unaltered.
  const e::drivers::Model driver{-32768, "Ann \"A\" \\ \n", std::nullopt, "p.png", 7,
                                 "#000", std::nullopt,      "#111",       "Normal"};
  const e::tracks::Model track{5, "Oval", std::nullopt, 3200, "t.png", std::nullopt};
  const e::cars::Model car{9, "GT", "Brand", 32, std::nullopt, "logo.svg"};
  const e::seasons::Model season{2, "2026", 1700000000000, std::nullopt};
  const e::events::Model ev{event, "Race", "race", 5, std::vector<std::int16_t>{-32768}, 2};
  // 2147483647 is the highest integer value; with -1 beside it the array covers the upper limit
  // and a negative element.
  const e::laps::Model lap{event, 1, -32768, {2147483647, -1}, 12345};
  const e::event_state_history::Model state{event, event + 1, std::nullopt, "running"};
  const e::event_best::Model eb{event, 0, 1, -32768, 12345};
  const e::track_best::Model tb{5, 1, event, 1, -32768, 2147483647};
  const e::driver_best::Model db{5, 2, -32768, event, 1, -1};
  const e::driver_car::Model dc{9, -32768, event};
  // Referenced rows go in first: the event needs track 5, the lap needs driver -32768, and
  // driver_car needs the car, the driver and the event. A failed parent insert therefore makes
  // later entities fail too, so read the first failure first.
  with_pool([&](const pg::Pool& pool) -> asio::awaitable<void> {
    co_await round_trip<e::drivers::Entity>(pool, driver);
    co_await round_trip<e::tracks::Entity>(pool, track);
    co_await round_trip<e::cars::Entity>(pool, car);
    co_await round_trip<e::seasons::Entity>(pool, season);
    co_await round_trip<e::events::Entity>(pool, ev);
    co_await round_trip<e::laps::Entity>(pool, lap);
    co_await round_trip<e::event_state_history::Entity>(pool, state);
    co_await round_trip<e::event_best::Entity>(pool, eb);
    co_await round_trip<e::track_best::Entity>(pool, tb);
    co_await round_trip<e::driver_best::Entity>(pool, db);
    co_await round_trip<e::driver_car::Entity>(pool, dc);
  });
}

TEST_F(EntityTest, ASeasonWithoutIdGetsTheNextIdentity) {
  auto [a, b] =
      with_pool([](const pg::Pool& pool)
                    -> asio::awaitable<std::pair<orm::Result<e::seasons::Model>, orm::Result<e::seasons::Model>>> {
        // The id slot is left unset, which leaves the choice of id to the database.
        e::seasons::ActiveModel am;
        am.set<e::seasons::Column::title>(std::string("S"));
        am.set<e::seasons::Column::start_date>(std::int64_t{1});
        // An empty optional is still a set value: it writes NULL explicitly, unlike a slot that
        // was not touched.
        am.set<e::seasons::Column::end_date>(std::optional<std::int64_t>{});
        auto a = co_await orm::insert<e::seasons::Entity>(pool, am);
        // The same object is inserted again. It gets id 2 only if the first insert did not put its
        // id into am, as otherwise the key would collide.
        auto b = co_await orm::insert<e::seasons::Entity>(pool, am);
        co_return std::pair(std::move(a), std::move(b));
      });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, 1);
  EXPECT_EQ(b->id, 2);
}

TEST_F(EntityTest, UpdateWritesOnlyTheSetSlots) {
  // The event's values are given by position and follow the migrated column order: id, alias,
  // type, track_id, driver_ids, season_id. The track comes first because the event refers to it.
  run("INSERT INTO tracks (id, name) VALUES (1, 'T');"
      "INSERT INTO events VALUES (10, 'old alias', 'race', 1, '{4}', NULL)");
  auto [updated, missing] = with_pool([&](const pg::Pool& pool)
                                          -> asio::awaitable<
                                              std::pair<orm::Result<e::events::Model>, orm::Result<e::events::Model>>> {
    auto loaded =
        co_await orm::find<e::events::Entity>().filter(orm::eq(e::events::Column::id, std::int64_t{10})).one(pool);
    // Another writer changes the alias after the row was loaded.
    run("UPDATE events SET alias = 'new alias' WHERE id = 10");
    // The first star unwraps the result, the second the optional row. The copy still holds 'old
    // alias', so an update that wrote every slot would undo the other writer's change.
    e::events::ActiveModel am(**loaded);
    am.set<e::events::Column::driver_ids>(std::optional<std::vector<std::int16_t>>(std::vector<std::int16_t>{4, 6}));
    auto updated = co_await orm::update<e::events::Entity>(pool, am);

    // No row has id 11. Setting type below gives the update something to write, so the error stems
    // from the row that was not found and not from an empty update.
    e::events::Model gone = **loaded;
    gone.id = 11;
    e::events::ActiveModel other(gone);
    other.set<e::events::Column::type>(std::string("practice"));
    auto missing = co_await orm::update<e::events::Entity>(pool, other);
    co_return std::pair(std::move(updated), std::move(missing));
  });
  ASSERT_TRUE(updated) << updated.error().message();
  // The new alias next to the new driver list shows both that alias was not written and that
  // update returns the row as stored, not the caller's copy.
  EXPECT_EQ(*updated, (e::events::Model{10, "new alias", "race", 1, std::vector<std::int16_t>{4, 6}, std::nullopt}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, orm::Error::Kind::record_not_updated);
  // The failed update must not have inserted id 11.
  EXPECT_EQ(run("SELECT id FROM events"), (testsupport::Rows{{"10"}}));
}

// The row reader on shaped rows, without tables.
struct ReadCase {
  const char* what;
  const char* select;
  std::string prefix;
  // Hides the model type, so cases for different entities fit in one array.
  std::function<std::string(const pg::Result&, std::string_view)> read;
  std::string expected;  // "ok: <json>" or the error message
};

// Turns success and failure into one string, so a case needs a single comparison; the "ok: "
// prefix keeps the two apart.
template <class M>
std::string outcome(const orm::Result<M>& r) {
  return r ? "ok: " + orm::to_json(*r) : r.error().message();
}

template <class M>
std::function<std::string(const pg::Result&, std::string_view)> reader(bool nullable = false) {
  // nullable is captured by value because the returned function outlives this call.
  return [nullable](const pg::Result& res, std::string_view prefix) {
    return nullable ? outcome(orm::from_query_result_nullable<M>(res, 0, prefix))
                    : outcome(orm::from_query_result<M>(res, 0, prefix));
  };
}

TEST_F(EntityTest, RowReader) {
  const char* const null_laps =
      "SELECT NULL::bigint AS event_id, NULL::smallint AS lap, NULL::smallint AS driver_id,"
      " NULL::integer[] AS sector_times, NULL::integer AS total_time";
  // The casts fix each column's type, since a bare literal such as 40000 is an integer and here
  // exceeds the smallint id's limit of 32767. Columns are found by name: the second case shuffles
  // them and adds one that is ignored. In the prefixed case an unprefixed total_time of 99 sits
  // beside l_total_time, and the expected 15 proves that the prefix was used.
  const ReadCase cases[] = {
      {"events with NULL lists",
       "SELECT 1::bigint AS id, 'a' AS alias, 'race' AS type, 3::smallint AS track_id,"
       " NULL::smallint[] AS driver_ids, NULL::smallint AS season_id",
       "", reader<e::events::Model>(),
       R"(ok: {"id":1,"alias":"a","type":"race","track_id":3,"driver_ids":null,"season_id":null})"},
      {"empty array is an empty list",
       "SELECT 4::smallint AS season_id, '{}'::smallint[] AS driver_ids, 3::smallint AS track_id,"
       " 'race' AS type, 'a' AS alias, 1::bigint AS id, 'x' AS extra",
       "", reader<e::events::Model>(),
       R"(ok: {"id":1,"alias":"a","type":"race","track_id":3,"driver_ids":[],"season_id":4})"},
      {"first missing required column is named",
       "SELECT 1::bigint AS id, NULL::text AS alias, NULL::text AS type,"
       " 3::smallint AS track_id",
       "", reader<e::events::Model>(), "Type Error: Missing value for column 'alias'"},
      {"all-NULL drivers row names id", "SELECT NULL::smallint AS id, NULL::text AS name, NULL::text AS name_short", "",
       reader<e::drivers::Model>(), "Type Error: Missing value for column 'id'"},
      {"all-NULL laps row, nullable read", null_laps, "", reader<e::laps::Model>(true),
       "Null Error: All fields of nested model are null"},
      {"all-NULL laps row", null_laps, "", reader<e::laps::Model>(),
       "Type Error: A null value was encountered while decoding All fields of nested model are null"},
      {"NULL sector_times",
       "SELECT 1::bigint AS event_id, 2::smallint AS lap, 3::smallint AS driver_id,"
       " NULL::integer[] AS sector_times, 5 AS total_time",
       "", reader<e::laps::Model>(), "Type Error: Missing value for column 'sector_times'"},
      {"prefixed columns",
       "SELECT 1::bigint AS l_event_id, 2::smallint AS l_lap, 3::smallint AS l_driver_id,"
       " '{7,8}'::integer[] AS l_sector_times, 15 AS l_total_time, 99 AS total_time",
       "l_", reader<e::laps::Model>(),
       R"(ok: {"event_id":1,"lap":2,"driver_id":3,"sector_times":[7,8],"total_time":15})"},
      {"prefixed NULL names the field alone",
       "SELECT 1::bigint AS l_event_id, NULL::smallint AS l_lap, 3::smallint AS l_driver_id,"
       " '{7}'::integer[] AS l_sector_times, 15 AS l_total_time",
       "l_", reader<e::laps::Model>(), "Type Error: Missing value for column 'lap'"},
      {"array with explicit bounds",
       "SELECT 1::bigint AS event_id, 2::smallint AS lap, 3::smallint AS driver_id,"
       " '[0:1]={7,8}'::integer[] AS sector_times, 15 AS total_time",
       "", reader<e::laps::Model>(),
       R"(ok: {"event_id":1,"lap":2,"driver_id":3,"sector_times":[7,8],"total_time":15})"},
      {"array with a NULL element",
       "SELECT 1::bigint AS event_id, 2::smallint AS lap, 3::smallint AS driver_id,"
       " '{7,NULL}'::integer[] AS sector_times, 15 AS total_time",
       "", reader<e::laps::Model>(),
       "Client Error: column \"sector_times\" of row 0 does not hold a value of the requested type"},
      {"value outside the field's range", "SELECT 40000 AS id, 'n' AS name", "", reader<e::drivers::Model>(),
       "Client Error: column \"id\" of row 0 does not hold a value of the requested type"},
  };
  with_pool([&](const pg::Pool& pool) -> asio::awaitable<void> {
    auto conn = co_await pool.acquire();
    for (const auto& c : cases) {
      auto res = co_await conn.query(c.select);
      // A mismatch does not end the loop, and the label tells which case it was.
      EXPECT_EQ(c.read(res, c.prefix), c.expected) << c.what;
    }
  });
}

}  // namespace
