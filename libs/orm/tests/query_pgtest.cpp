// Selects, inserts, updates and the schema synchronisation against a real PostgreSQL.

#include <gtest/gtest.h>

#include <algorithm>

#include <orm/sync.hpp>
#include <testsupport/pg_cluster.hpp>
#include <testsupport/pool_runner.hpp>

#include "test_entities.hpp"

namespace {

using namespace ormtest;
using I = items::Column;
using P = parts::Column;
namespace asio = boost::asio;

// The expected values below depend on these rows: item 2 has no score, item 3 has NULL tags while
// item 4 has an empty array, and items 1 and 5 share score 10. Items go in before parts because of
// the foreign key.
const char* const schema_sql =
    "CREATE TABLE items (id smallint PRIMARY KEY, name text NOT NULL, tags smallint[], score integer, stamp bigint NOT "
    "NULL);"
    "CREATE TABLE parts (item smallint REFERENCES items(id), n smallint, label text, PRIMARY KEY (item, n));"
    "INSERT INTO items VALUES (1, 'one', '{1,2}', 10, 100), (2, 'two', '{2}', NULL, 200), (3, 'three', NULL, 30, 300),"
    "  (4, 'four', '{}', 20, 400), (5, 'five', '{3,1}', 10, 500);"
    "INSERT INTO parts VALUES (1, 1, 'x'), (3, 1, 'x'), (3, 2, 'y'), (4, 1, NULL);";

class QueryTest : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // Runs before each test. The CREATE TABLE statements have no IF NOT EXISTS, so each test must
    // start with a database that lacks these tables.
    run(schema_sql);
  }

  template <class F>
  auto with_pool(F body) {
    return testsupport::with_pool(params(), std::move(body));
  }
};

// Keeps the row order, so comparing the result checks the ordering of a select as well as its
// contents.
std::vector<std::int16_t> ids(const std::vector<items::Model>& rows) {
  std::vector<std::int16_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST_F(QueryTest, Conditions) {
  // A comparison with NULL is not true in SQL, so ne(score, 10) gives 3 and 4 but not 2. The id
  // list {5, 2, 9} gives {2, 5}: rows are sorted by id and 9 does not exist. contains ignores
  // element order, so {2, 1} matches '{1,2}'. In the last case but one the || admits 2 and 3, and
  // the negation removes 2.
  const std::pair<orm::Condition, std::vector<std::int16_t>> cases[] = {
      {orm::Condition::always(), {1, 2, 3, 4, 5}},
      {orm::eq(I::name, std::string("two")), {2}},
      {orm::ne(I::score, 10), {3, 4}},
      {orm::lt(I::stamp, std::int64_t{300}), {1, 2}},
      {orm::le(I::stamp, std::int64_t{300}), {1, 2, 3}},
      {orm::gt(I::score, 10), {3, 4}},
      {orm::ge(I::score, 20), {3, 4}},
      {orm::between(I::score, 10, 20), {1, 4, 5}},
      {orm::is_null(I::score), {2}},
      {orm::is_not_null(I::tags), {1, 2, 4, 5}},
      {orm::in(I::id, std::vector<std::int16_t>{5, 2, 9}), {2, 5}},
      {orm::in(I::id, std::vector<std::int16_t>{}), {}},
      {orm::overlaps(I::tags, std::vector<std::int16_t>{1}), {1, 5}},
      {orm::contains(I::tags, std::vector<std::int16_t>{2, 1}), {1}},
      {orm::in(I::id, orm::find<parts::Entity>().columns({P::item}).filter(orm::eq(P::label, std::string("x")))),
       {1, 3}},
      {(orm::is_null(I::score) || orm::eq(I::score, 30)) && !orm::eq(I::id, std::int16_t{2}), {3}},
      // A value is only ever a parameter: quotes and SQL in it are plain text.
      {orm::eq(I::name, std::string("x' OR '1'='1")), {}},
  };
  with_pool([&](const pg::Pool& pool) -> asio::awaitable<void> {
    for (const auto& [cond, expected] : cases) {
      auto rows = co_await orm::find<items::Entity>().filter(cond).order_by(I::id).all(pool);
      // EXPECT, not ASSERT: a fatal assertion contains a plain return, which a coroutine may not
      // have. Execution goes on after a failure, so rows is tested again before it is
      // dereferenced.
      EXPECT_TRUE(rows) << render(cond.fragment()).sql << ": " << rows.error().message();
      if (rows) {
        EXPECT_EQ(ids(*rows), expected) << render(cond.fragment()).sql;
      }
    }
  });
}

TEST_F(QueryTest, OrderingPagingAndCount) {
  // Scores are 30, 20, 10 and 10 for items 3, 4, 1 and 5; the second order_by breaks the tie
  // between 1 and 5, without which the expected order would not be fixed.
  const auto base = orm::find<items::Entity>()
                        .filter(orm::is_not_null(I::score))
                        .order_by(I::score, orm::Order::desc)
                        .order_by(I::id);
  struct Case {
    std::optional<std::uint64_t> limit, offset;
    std::vector<std::int16_t> expected;
  };
  // Offset applies before limit: {2, 1} skips item 3 and gives 4 and 1, {10, 3} has one row left,
  // and {1, 4} starts past the end and gives an empty list, not an error.
  const Case cases[] = {
      {{}, {}, {3, 4, 1, 5}}, {2, {}, {3, 4}}, {2, 1, {4, 1}}, {10, 3, {5}}, {1, 4, {}}, {{}, 2, {1, 5}},
  };
  with_pool([&](const pg::Pool& pool) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      // limit and offset change the query in place, so each case works on its own copy of base.
      auto q = base;
      if (c.limit) q.limit(*c.limit);
      if (c.offset) q.offset(*c.offset);
      auto rows = co_await q.all(pool);
      auto count = co_await q.count(pool);
      EXPECT_TRUE(rows && count);
      if (!rows || !count) continue;
      EXPECT_EQ(ids(*rows), c.expected);
      EXPECT_EQ(*count, 4);  // the count ignores ordering, limit and offset
    }
    // An offset beyond the signed 64-bit range is refused by the server, not wrapped round.
    auto huge = co_await orm::find<items::Entity>().offset(~std::uint64_t{0}).all(pool);
    EXPECT_FALSE(huge);
    if (!huge) {
      EXPECT_EQ(huge.error().kind, orm::Error::Kind::execution);
    }
  });
}

TEST_F(QueryTest, OneAndTuples) {
  // The types given to tuples must follow the order of these columns. The limit leaves items 1 and
  // 2, and the NULL score of item 2 needs the optional.
  const auto id_and_score = orm::find<items::Entity>().columns({I::id, I::score}).order_by(I::id).limit(2);
  // The coroutine returns its results so that the checks can run in the test body, where ASSERT is
  // allowed.
  auto [first, none, pairs] =
      with_pool([&](const pg::Pool& pool)
                    -> asio::awaitable<
                        std::tuple<orm::Result<std::optional<items::Model>>, orm::Result<std::optional<items::Model>>,
                                   orm::Result<std::vector<std::tuple<std::int16_t, std::optional<std::int32_t>>>>>> {
        auto first = co_await orm::find<items::Entity>().order_by(I::stamp, orm::Order::desc).one(pool);
        auto none = co_await orm::find<items::Entity>().filter(orm::eq(I::id, std::int16_t{42})).one(pool);
        auto pairs = co_await id_and_score.tuples<std::int16_t, std::optional<std::int32_t>>(pool);
        co_return std::tuple(std::move(first), std::move(none), std::move(pairs));
      });
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (items::Model{5, "five", std::vector<std::int16_t>{3, 1}, 10, 500}));
  // Two layers: the Result tells whether the query worked, the optional whether a row matched. No
  // match is a success with an empty optional.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*pairs, (std::vector<std::tuple<std::int16_t, std::optional<std::int32_t>>>{{1, 10}, {2, std::nullopt}}));
}

TEST_F(QueryTest, InsertReturnsTheStoredRow) {
  auto [full, partial, duplicate, nul] = with_pool(
      [&](const pg::Pool& pool) -> asio::awaitable<std::tuple<orm::Result<items::Model>, orm::Result<parts::Model>,
                                                              orm::Result<items::Model>, orm::Result<items::Model>>> {
        // Models are built outside the co_await expressions (GCC 12: see orm/query.hpp).
        const items::Model nine{9, "nine", std::vector<std::int16_t>{}, std::nullopt, -1};
        const items::Model again{9, "again", {}, {}, 0};
        // The explicit length 3 keeps the embedded NUL; built from the literal alone, the string
        // would end after "a".
        const items::Model with_nul{10, std::string("a\0b", 3), {}, {}, 0};
        // Must come before the insert into parts, whose item 9 refers to this row through the
        // foreign key.
        auto full = co_await orm::insert<items::Entity>(pool, items::ActiveModel(nine));
        parts::ActiveModel p;
        p.set<P::item>(std::int16_t{9});
        p.set<P::n>(std::int16_t{1});  // label not set: left out of the insert
        auto partial = co_await orm::insert<parts::Entity>(pool, std::move(p));
        auto duplicate = co_await orm::insert<items::Entity>(pool, items::ActiveModel(again));
        auto nul = co_await orm::insert<items::Entity>(pool, items::ActiveModel(with_nul));
        co_return std::tuple(std::move(full), std::move(partial), std::move(duplicate), std::move(nul));
      });
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(*full, (items::Model{9, "nine", std::vector<std::int16_t>{}, std::nullopt, -1}));
  ASSERT_TRUE(partial) << partial.error().message();
  // label was not sent and has no default in the table, so it comes back as NULL.
  EXPECT_EQ(*partial, (parts::Model{9, 1, std::nullopt}));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, orm::Error::Kind::execution);
  // 23505 is PostgreSQL's unique_violation, and items_pkey the name it gives the primary key of
  // items by default.
  EXPECT_EQ(duplicate.error().sqlstate, "23505");
  EXPECT_EQ(duplicate.error().constraint, "items_pkey");
  EXPECT_TRUE(duplicate.error().message().starts_with("Execution Error: ")) << duplicate.error().message();
  ASSERT_FALSE(nul);
  // The embedded NUL is expected to be reported as a client error, unlike the duplicate key, which
  // the server rejects.
  EXPECT_EQ(nul.error().kind, orm::Error::Kind::client);
  EXPECT_EQ(run("SELECT count(*) FROM items WHERE id IN (9, 10)")[0][0], "1");
}

TEST_F(QueryTest, InsertOrIgnoreKeepsTheStoredRow) {
  using Stored = orm::Result<std::optional<items::Model>>;
  auto [fresh, kept] = with_pool([&](const pg::Pool& pool) -> asio::awaitable<std::pair<Stored, Stored>> {
    const items::Model six{6, "six", {}, {}, 600};
    // Same key as the stored item 1 but other values, so an overwrite would show in the name read
    // back at the end.
    const items::Model other_one{1, "not one", {}, {}, 0};
    auto fresh = co_await orm::insert_or_ignore<items::Entity>(pool, items::ActiveModel(six));
    auto kept = co_await orm::insert_or_ignore<items::Entity>(pool, items::ActiveModel(other_one));
    co_return std::pair(std::move(fresh), std::move(kept));
  });
  ASSERT_TRUE(fresh && *fresh) << (fresh ? "nothing inserted" : fresh.error().message());
  EXPECT_EQ((*fresh)->name, "six");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_FALSE(*kept);  // a row with that key is stored: nothing written
  EXPECT_EQ(run("SELECT name FROM items WHERE id = 1")[0][0], "one");
}

TEST_F(QueryTest, UpdateWritesOnlySetSlots) {
  auto result = with_pool([&](const pg::Pool& pool) -> asio::awaitable<orm::Result<items::Model>> {
    auto loaded = co_await orm::find<items::Entity>().filter(orm::eq(I::id, std::int16_t{2})).one(pool);
    // Another writer changes a column after the row was loaded; the update must keep it.
    run("UPDATE items SET name = 'changed', score = 77 WHERE id = 2");
    // The double dereference relies on item 2 being in the fixture; the loaded model still holds
    // name 'two' and a NULL score.
    items::ActiveModel am(**loaded);
    am.set<I::tags>(std::optional<std::vector<std::int16_t>>(std::vector<std::int16_t>{2, 7}));
    co_return co_await orm::update<items::Entity>(pool, am);
  });
  ASSERT_TRUE(result) << result.error().message();
  // Name and score come from the other writer, so the returned model must be the row as stored,
  // not the loaded copy with new tags.
  EXPECT_EQ(*result, (items::Model{2, "changed", std::vector<std::int16_t>{2, 7}, 77, 200}));
  EXPECT_EQ(run("SELECT name, tags::text, score FROM items WHERE id = 2")[0],
            (std::vector<std::optional<std::string>>{"changed", "{2,7}", "77"}));
}

TEST_F(QueryTest, UpdateOfAMissingRowFails) {
  auto [missing, unchanged] = with_pool(
      [&](const pg::Pool& pool) -> asio::awaitable<std::pair<orm::Result<parts::Model>, orm::Result<parts::Model>>> {
        // Values taken from a Model do not count as set for an update, so label is the only slot
        // to write; 7, 7 is a key that schema_sql does not contain.
        parts::ActiveModel am(parts::Model{7, 7, std::nullopt});
        am.set<P::label>(std::optional<std::string>("z"));
        auto missing = co_await orm::update<parts::Entity>(pool, am);
        // Nothing set: the row is only looked up, and a missing one still fails.
        const parts::ActiveModel untouched(parts::Model{7, 8, std::nullopt});
        auto unchanged = co_await orm::update<parts::Entity>(pool, untouched);
        co_return std::pair(std::move(missing), std::move(unchanged));
      });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, orm::Error::Kind::record_not_updated);
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().kind, orm::Error::Kind::record_not_updated);
  // Still the four fixture rows: a failed update does not insert.
  EXPECT_EQ(run("SELECT count(*) FROM parts")[0][0], "4");
}

// Statements between begin and commit are stored together or not at all.
TEST_F(QueryTest, TransactionsCommitTogetherOrLeaveNothing) {
  struct Outcome {
    orm::Result<void> committed;
    orm::Result<void> failed_commit;
    std::string abandoned;
  };
  auto out = with_pool([&](const pg::Pool& pool) -> asio::awaitable<Outcome> {
    // All three transactions use this one connection, because the last block's rollback is
    // observed through its next statement.
    auto conn = co_await orm::acquire(pool);
    // failed_commit starts as a success, so the later check passes only if commit itself reports
    // the error.
    Outcome o{orm::Result<void>(), orm::Result<void>(), {}};
    {
      auto tx = co_await orm::begin(**conn);
      const items::Model six{6, "six", {}, {}, 600};
      (void)co_await orm::insert<items::Entity>(*tx, items::ActiveModel(six));
      const parts::Model part{6, 1, "p"};
      (void)co_await orm::insert<parts::Entity>(*tx, parts::ActiveModel(part));
      // The insert results are discarded, so commit's result is the only sign of whether the
      // transaction succeeded.
      o.committed = co_await orm::commit(*tx);
    }
    {
      // The second insert fails on its foreign key: the first one is not kept either.
      auto tx = co_await orm::begin(**conn);
      const items::Model seven{7, "seven", {}, {}, 700};
      (void)co_await orm::insert<items::Entity>(*tx, items::ActiveModel(seven));
      const parts::Model orphan{99, 1, "p"};
      (void)co_await orm::insert<parts::Entity>(*tx, parts::ActiveModel(orphan));
      o.failed_commit = co_await orm::commit(*tx);
    }
    {
      // Left without commit: rolled back before the connection's next statement.
      auto tx = co_await orm::begin(**conn);
      const items::Model eight{8, "eight", {}, {}, 800};
      (void)co_await orm::insert<items::Entity>(*tx, items::ActiveModel(eight));
    }
    // Of items 6, 7 and 8 only 6 was committed, so the count is 1. It runs on the same connection
    // and would still see item 8 if the open transaction had not been rolled back.
    auto count = co_await orm::find<items::Entity>().filter(orm::ge(I::id, std::int16_t{6})).count(**conn);
    o.abandoned = count ? std::to_string(*count) : count.error().message();
    co_return o;
  });
  EXPECT_TRUE(out.committed) << out.committed.error().message();
  ASSERT_FALSE(out.failed_commit);
  EXPECT_EQ(out.failed_commit.error().kind, orm::Error::Kind::execution);
  EXPECT_EQ(out.abandoned, "1");
  EXPECT_EQ(run("SELECT id FROM items WHERE id >= 6")[0][0], "6");
  EXPECT_EQ(run("SELECT count(*) FROM parts WHERE item = 6")[0][0], "1");
}

TEST_F(QueryTest, ARowThatDoesNotFitFailsTheSelect) {
  // The model treats name as required, so the table is loosened to let item 4 hold a NULL; that
  // one row makes the whole select fail instead of being skipped.
  run("ALTER TABLE items ALTER COLUMN name DROP NOT NULL; UPDATE items SET name = NULL WHERE id = 4");
  auto rows = with_pool([&](const pg::Pool& pool) { return orm::find<items::Entity>().all(pool); });
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "Type Error: Missing value for column 'name'");
}

TEST_F(QueryTest, SelectsReadInOneRoundTripGiveWhatEachGivesAlone) {
  using Rows = orm::Result<std::vector<items::Model>>;
  using PartRows = orm::Result<std::vector<parts::Model>>;
  using One = orm::Result<std::optional<items::Model>>;
  auto [together, each] = with_pool(
      [&](const pg::Pool& pool) -> asio::awaitable<std::pair<std::tuple<Rows, PartRows, Rows>, std::vector<One>>> {
        auto together =
            co_await orm::all_of(pool, orm::find<items::Entity>().filter(orm::eq(I::score, 10)).order_by(I::id),
                                 orm::find<parts::Entity>().filter(orm::eq(P::item, std::int16_t{3})).order_by(P::n),
                                 orm::find<items::Entity>().filter(orm::eq(I::name, std::string("none"))));
        std::vector<orm::Select<items::Entity>> lookups;
        // Results are matched to lookups by position: 3 is found, 42 has no row, 1 is found, then
        // come the failing select and the ordered one.
        for (std::int16_t id : {3, 42, 1}) lookups.push_back(orm::find<items::Entity>().filter(orm::eq(I::id, id)));
        // A select that fails on the server does not stop the ones after it.
        lookups.push_back(orm::find<items::Entity>().filter(orm::eq(I::stamp, std::string("not a number"))));
        lookups.push_back(orm::find<items::Entity>().order_by(I::stamp, orm::Order::desc));
        auto each = co_await orm::one_each(pool, lookups);
        co_return std::pair(std::move(together), std::move(each));
      });
  auto& [scored, item_parts, nothing] = together;
  ASSERT_TRUE(scored && item_parts && nothing);
  EXPECT_EQ(ids(*scored), (std::vector<std::int16_t>{1, 5}));
  ASSERT_EQ(item_parts->size(), 2u);
  EXPECT_EQ((*item_parts)[1].label, std::optional<std::string>("y"));
  EXPECT_TRUE(nothing->empty());

  ASSERT_EQ(each.size(), 5u);
  ASSERT_TRUE(each[0] && *each[0]);
  EXPECT_EQ((*each[0])->name, "three");
  ASSERT_TRUE(each[1]);
  EXPECT_FALSE(*each[1]);
  ASSERT_TRUE(each[2] && *each[2]);
  EXPECT_EQ((*each[2])->id, 1);
  ASSERT_FALSE(each[3]);
  EXPECT_EQ(each[3].error().sqlstate, "22P02");  // invalid input syntax for type bigint
  ASSERT_TRUE(each[4] && *each[4]);
  EXPECT_EQ((*each[4])->id, 5);  // one(): the first row only
}

// The synchronisation for the layer's own two entities, registered parts first.
struct TestRegistry : orm::Registry {
  TestRegistry() {
    // parts refers to items, so with this order the sync has to reorder the tables to create them.
    add({parts::Entity::module_path, &orm::schema_record<parts::Entity>});
    add({items::Entity::module_path, &orm::schema_record<items::Entity>});
  }
};

// Has no SetUp of its own, so schema_sql is not run and the sync finds neither table.
class SyncTest : public testsupport::PgTest {};

TEST_F(SyncTest, CreatesMissingTablesAndColumnsForTheSelectedEntities) {
  const TestRegistry registry;
  // The prefix becomes "other::", which matches neither module path: success, and no table made.
  auto none = testsupport::with_pool(
      params(), [&](const pg::Pool& pool) { return orm::sync_schema(pool, registry, "other::*"); });
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(run("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'").empty());

  auto created = testsupport::with_pool(
      params(), [&](const pg::Pool& pool) { return orm::sync_schema(pool, registry, "ormtest::entity::*"); });
  ASSERT_TRUE(created) << created.error().message();
  // The foreign key can exist only if items was created before parts.
  EXPECT_EQ(run("SELECT conname FROM pg_constraint WHERE conrelid = 'parts'::regclass ORDER BY conname"),
            (testsupport::Rows{{"fk-parts-item"}, {"pk-parts"}}));

  run("ALTER TABLE items DROP COLUMN score");
  // "ormtest" is widened to "ormtest::" and still selects both entities. Their tables exist now,
  // so the sync only adds the dropped column, nullable as in the entity.
  auto again = testsupport::with_pool(
      params(), [&](const pg::Pool& pool) { return orm::sync_schema(pool, registry, "ormtest"); });
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(run("SELECT data_type, is_nullable FROM information_schema.columns WHERE table_name = 'items' AND "
                "column_name = 'score'"),
            (testsupport::Rows{{"integer", "YES"}}));
}

TEST_F(SyncTest, FailsWhenTheSchemaCannotBeRead) {
  const TestRegistry registry;
  // No selection, but the reads of the schema still run: a database that went away fails.
  auto result = testsupport::with_pool(params(), [&](const pg::Pool& pool) -> asio::awaitable<orm::Result<void>> {
    // Sent through the postgres database, since PostgreSQL refuses to drop the database a session
    // is connected to; FORCE ends the connections that are still open to it.
    cluster().run("postgres", "DROP DATABASE " + database() + " WITH (FORCE)");
    co_return co_await orm::sync_schema(pool, registry, "quorvel-backend::entity::*");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, orm::Error::Kind::connection) << result.error().message();
}

}  // namespace
