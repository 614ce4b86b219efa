// Rows written straight from result text must read exactly like the entity's own JSON form,
// and a row that does not fit must fail with the row reader's own error.

#include "api/read/lap_times.hpp"
#include "api/read/rows.hpp"

#include <quorvel_db/entity/drivers.hpp>
#include <quorvel_db/entity/events.hpp>
#include <quorvel_db/entity/laps.hpp>
#include <testsupport/pg_cluster.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace entity = quorvel_db::entity;

namespace asio = boost::asio;

namespace {

class RowsTest : public testsupport::PgTest {
 protected:
  // The result of `sql`, run through the pool as the endpoints run it.
  pg::Result query(const std::string& sql) {
    auto task = [](pg::ConnectParams params, std::string sql) -> asio::awaitable<pg::Result> {
      auto pool = co_await pg::Pool::create(co_await asio::this_coro::executor, std::move(params));
      const orm::Statement statement{std::move(sql), {}};
      auto r = co_await orm::read(pool, statement);
      if (!r) throw std::runtime_error(r.error().message());
      co_return std::move(*r);
    };
    auto f = asio::co_spawn(ioc_, task(params(), sql), asio::use_future);
    ioc_.restart();
    ioc_.run();
    return f.get();
  }

  // The direct JSON of every row, and the entity's JSON form of the rows the ORM reads.
  template <class M>
  void expect_same_json(const pg::Result& r) {
    std::string direct;
    json::writer w(direct);
    ASSERT_TRUE(api::read::write_rows<M>(w, r));
    auto models = orm::from_query_results<M>(r);
    ASSERT_TRUE(models) << models.error().message();
    std::string expected = "[";
    for (std::size_t i = 0; i < models->size(); ++i) {
      if (i) expected += ',';
      expected += orm::to_json((*models)[i]);
    }
    expected += "]";
    EXPECT_EQ(direct, expected);
  }

  template <class M>
  std::string error_of(const pg::Result& r) {
    std::string out;
    json::writer w(out);
    auto written = api::read::write_rows<M>(w, r);
    EXPECT_FALSE(written);
    auto models = orm::from_query_results<M>(r);
    EXPECT_FALSE(models);
    if (written || models) return {};
    EXPECT_EQ(written.error().message(), models.error().message());
    return written.error().message();
  }

  asio::io_context ioc_;
};

TEST_F(RowsTest, SameTextAsTheEntityJsonForm) {
  // Texts with quotes, backslashes, control characters and non-ASCII; integer extremes;
  // NULLs; empty arrays and arrays with explicit bounds; columns in another order and extra.
  expect_same_json<entity::drivers::Model>(query(
      "SELECT * FROM (VALUES "
      "(32767::smallint, E'q\"b\\\\s\\n\\t\\x01\\x1f \xC3\xBC \xF0\x9F\x8F\x81 /', NULL::text, ''::text, "
      "(-32768)::smallint, 'a', NULL::text, NULL::text, 'normal'),"
      "(0::smallint, '', NULL, NULL, NULL, NULL, NULL, NULL, NULL)) AS t(id, name, name_short, picture, start_no, "
      "start_no_color_background, start_no_color_text, start_no_color_border, start_no_text_style)"));
  expect_same_json<entity::events::Model>(query(
      "SELECT 'extra' AS other, NULL::smallint AS season_id, '[0:2]={1,-32768,32767}'::smallint[] AS driver_ids, "
      "9223372036854775807::bigint AS id, 'a' AS alias, 'race' AS type, 1::smallint AS track_id "
      "UNION ALL SELECT 'x', 5::smallint, '{}'::smallint[], (-9223372036854775808)::bigint, '', '', (-1)::smallint "
      "UNION ALL SELECT 'x', NULL, NULL, 0, 'b', 'c', 2"));
  expect_same_json<entity::laps::Model>(
      query("SELECT 1::bigint AS event_id, 2::smallint AS lap, 3::smallint AS driver_id, "
            "'{2147483647,-2147483648,0}'::integer[] AS sector_times, -5 AS total_time"));
  expect_same_json<entity::laps::Model>(
      query("SELECT * FROM (VALUES (1::bigint, 1::smallint, 1::smallint, "
            "'{}'::integer[], 1)) AS t(event_id, lap, driver_id, sector_times, total_time) "
            "WHERE false"));
}

TEST_F(RowsTest, RowsThatDoNotFitFailWithTheReadersError) {
  using entity::laps::Model;
  const std::string cols = ") AS t(event_id, lap, driver_id, sector_times, total_time)";
  EXPECT_EQ(error_of<Model>(query(
                "SELECT * FROM (VALUES (1::bigint, 1::smallint, 1::smallint, '{}'::integer[], NULL::integer)" + cols)),
            "Type Error: Missing value for column 'total_time'");
  EXPECT_EQ(error_of<Model>(
                query("SELECT 1::bigint AS event_id, 1::smallint AS lap, 1::smallint AS driver_id, 5 AS total_time")),
            "Type Error: Missing value for column 'sector_times'");
  // A value beyond the field's width, an array with a NULL element: the client's decoding error.
  EXPECT_NE(error_of<Model>(query("SELECT * FROM (VALUES (1::bigint, 40000, 1::smallint, '{}'::integer[], 1)" + cols)),
            "");
  EXPECT_NE(error_of<Model>(
                query("SELECT * FROM (VALUES (1::bigint, 1::smallint, 1::smallint, '{1,NULL}'::integer[], 1)" + cols)),
            "");
  EXPECT_NE(error_of<entity::events::Model>(query("SELECT 1 AS id, 'a' AS alias, 'b' AS type, 1 AS track_id, "
                                                  "'{{1,2},{3,4}}'::smallint[] AS driver_ids")),
            "");
  // Every column missing: the all-null text of the reader.
  EXPECT_EQ(error_of<Model>(query("SELECT 1 AS other")),
            "Type Error: A null value was encountered while decoding All fields of nested model are null");

  // The laps the points read are checked the same way.
  auto bad = api::read::read_lap_times(
      query("SELECT * FROM (VALUES (1::bigint, 1::smallint, 1::smallint, '{1,x}', 1)" + cols));
  EXPECT_FALSE(bad);
  auto good = api::read::read_lap_times(query(
      "SELECT * FROM (VALUES (7::bigint, 1::smallint, 3::smallint, '{1}'::integer[], -9), (8, 2, 4, '{}', 2147483647)" +
      cols));
  ASSERT_TRUE(good);
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[0].event, 7);
  EXPECT_EQ((*good)[0].driver, 3);
  EXPECT_EQ((*good)[0].time, -9);
  EXPECT_EQ((*good)[1].time, 2147483647);
}

}  // namespace
