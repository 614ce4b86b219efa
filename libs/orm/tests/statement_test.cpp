// The SQL text that selects, inserts and updates send: identifiers from the descriptions,
// every value a numbered parameter.

#include <gtest/gtest.h>

#include "test_entities.hpp"

namespace {

using namespace ormtest;
using I = items::Column;
using P = parts::Column;

// Same order as the fields given to QUORVEL_ORM_MODEL for items. The SELECT and RETURNING
// expectations share it, so a changed field list must be matched here.
const char* const item_columns = R"("id", "name", "tags", "score", "stamp")";

TEST(Statements, SelectsRenderParametersInOrder) {
  // Repeated filter calls are joined with AND, each condition in its own parentheses, and repeated
  // order_by calls keep call order, so score sorts before id.
  const auto paged = orm::find<items::Entity>()
                         .filter(orm::eq(I::id, std::int16_t{3}))
                         .filter(orm::overlaps(I::tags, std::vector<std::int16_t>{2}))
                         .order_by(I::score, orm::Order::desc)
                         .order_by(I::id)
                         .limit(10)
                         .offset(20);
  // The inner select has its own filter, which checks that parameter numbering runs on into a
  // subquery: "a" is $1 outside, "x" is $2 inside.
  const auto sub =
      orm::find<items::Entity>()
          .filter(orm::eq(I::name, std::string("a")))
          .filter(orm::in(I::id,
                          orm::find<parts::Entity>().columns({P::item}).filter(orm::eq(P::label, std::string("x")))));
  const auto combined = orm::find<items::Entity>().filter((orm::between(I::score, 1, 5) || orm::is_null(I::score)) &&
                                                          !orm::in(I::id, std::vector<std::int16_t>{1, 2}));

  struct Case {
    orm::Statement stmt;
    std::string sql;
    std::vector<orm::Value::Data> params;
  };
  // Limit and offset are bound after the filter values, as the texts "10" and "20" in $3 and $4.
  // The count wraps the select without ordering, limit or offset, so two parameters remain. An
  // empty list becomes FALSE with no parameters, because PostgreSQL rejects IN ().
  const Case cases[] = {
      {paged.statement(),
       std::string("SELECT ") + item_columns +
           R"( FROM "items" WHERE ("id" = $1) AND ("tags" && $2) ORDER BY "score" DESC, "id" ASC LIMIT $3 OFFSET $4)",
       {std::int16_t{3}, std::vector<std::int16_t>{2}, std::string("10"), std::string("20")}},
      {paged.count_statement(),
       std::string("SELECT COUNT(*) AS num_items FROM (SELECT ") + item_columns +
           R"( FROM "items" WHERE ("id" = $1) AND ("tags" && $2)) AS sub_query)",
       {std::int16_t{3}, std::vector<std::int16_t>{2}}},
      {sub.statement(),
       std::string("SELECT ") + item_columns +
           R"( FROM "items" WHERE ("name" = $1) AND ("id" IN (SELECT "item" FROM "parts" WHERE "label" = $2)))",
       {std::string("a"), std::string("x")}},
      {combined.statement(),
       std::string("SELECT ") + item_columns +
           R"( FROM "items" WHERE (("score" BETWEEN $1 AND $2) OR ("score" IS NULL)) AND (NOT ("id" IN ($3, $4))))",
       {1, 5, std::int16_t{1}, std::int16_t{2}}},
      {orm::find<items::Entity>().filter(orm::in(I::id, std::vector<std::int16_t>{})).statement(),
       std::string("SELECT ") + item_columns + R"( FROM "items" WHERE FALSE)",
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.stmt.sql, c.sql);
    std::vector<orm::Value::Data> params;
    for (const auto& v : c.stmt.params) params.push_back(v.data);
    // The SQL is streamed to show which case failed, since all of them share this loop.
    EXPECT_EQ(params, c.params) << c.sql;
  }
}

TEST(Statements, InsertAndUpdateFollowTheSlots) {
  // tags holds nullopt but its slot is still set, so the INSERT names it; only the taken score
  // drops out, and the placeholders close up to $1 to $4.
  items::ActiveModel am(items::Model{4, "n", std::nullopt, 7, 9});
  (void)am.take(I::score);  // not set: left to the database
  auto insert = orm::detail::insert_statement(orm::entity_def<items::Entity>(), orm::detail::take_all(am));
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->sql,
            std::string(R"(INSERT INTO "items" ("id", "name", "tags", "stamp") VALUES ($1, $2, $3, $4) RETURNING )") +
                item_columns);

  items::ActiveModel loaded(items::Model{4, "n", std::nullopt, 7, 9});
  loaded.set<I::stamp>(std::int64_t{10});
  loaded.set<I::id>(std::int16_t{5});  // a key column names the row and is never written
  // Starts true so that the check below proves the call cleared it.
  bool select_only = true;
  // Only stamp was set apart from the key, so the other loaded values stay out of SET.
  auto update =
      orm::detail::update_statement(orm::entity_def<items::Entity>(), orm::detail::get_all(loaded), select_only);
  ASSERT_TRUE(update);
  EXPECT_FALSE(select_only);
  EXPECT_EQ(update->sql, std::string(R"(UPDATE "items" SET "stamp" = $1 WHERE "id" = $2 RETURNING )") + item_columns);
  // The key follows the SET values, hence index 1, and it is the newly set 5, not the loaded 4.
  EXPECT_EQ(update->params[1].data, orm::Value::Data(std::int16_t{5}));

  // A default ActiveModel has no id to put in WHERE, so an error is expected instead of a
  // statement.
  auto keyless = orm::detail::update_statement(orm::entity_def<items::Entity>(),
                                               orm::detail::get_all(items::ActiveModel()), select_only);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().message(), "Custom Error: update of items without a value for key column 'id'");
}

}  // namespace
