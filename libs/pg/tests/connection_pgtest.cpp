// Queries, values, errors and transactions over a real connection.
#include "pg_test_util.hpp"
#include "testsupport/pg_cluster.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <functional>
#include <variant>
#include <limits>

namespace {

namespace asio = boost::asio;
using pgtest::run_async;
using Kind = pg::Error::Kind;

class ConnectionTest : public testsupport::PgTest {
 protected:
  // Runs `body` with a connection to this test's database.
  template <class F>
  auto with_connection(F body) {
    return run_async([this, body](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto conn = co_await pg::Connection::connect(ex, params());
      co_await body(*conn);
    });
  }

  // Waits, blocking the thread, until backend `pid` is idle after running `sql` (a text without
  // quotes): once nothing more reaches it, it has then run all it was sent up to `sql`. False
  // when it is not so within 10 s.
  bool runs_to_its_end(int pid, const std::string& sql) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string look =
        "SELECT state = 'idle' AND query = '" + sql + "' FROM pg_stat_activity WHERE pid = " + std::to_string(pid);
    do {
      if (run(look).at(0).at(0) == "t") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < give_up);
    return false;
  }
};

TEST_F(ConnectionTest, ParametersAndValuesRoundTrip) {
  with_connection([](pg::Connection& c) -> asio::awaitable<void> {
    auto r = co_await c.query("SELECT $1::smallint, $2::int, $3::bigint, $4::bool, $5::text",
                              std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int32_t>::max(),
                              std::numeric_limits<std::int64_t>::min(), true, std::string("it's \"quoted\" ✓"));
    EXPECT_EQ(r.rows(), 1);
    EXPECT_EQ(r.columns(), 5);
    EXPECT_EQ(r.get<std::int16_t>(0, 0), std::numeric_limits<std::int16_t>::min());
    EXPECT_EQ(r.get<std::int32_t>(0, 1), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(r.get<std::int64_t>(0, 2), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(r.get<bool>(0, 3));
    EXPECT_EQ(r.get<std::string>(0, 4), "it's \"quoted\" ✓");

    // NULL through optionals and nullopt; the empty text is not NULL.
    r = co_await c.query("SELECT $1::int, $2::text, $3::text, $4::smallint[]", std::optional<std::int32_t>{},
                         std::nullopt, std::string_view(""), std::optional<std::vector<std::int16_t>>{});
    EXPECT_TRUE(r.is_null(0, 0));
    EXPECT_EQ(r.get<std::optional<std::int32_t>>(0, 0), std::nullopt);
    EXPECT_EQ(r.get<std::optional<std::string>>(0, 1), std::nullopt);
    EXPECT_FALSE(r.is_null(0, 2));
    EXPECT_EQ(r.get<std::optional<std::string>>(0, 2), std::string());
    EXPECT_EQ(r.raw(0, 3), std::nullopt);
    EXPECT_EQ(r.raw(0, 1), std::nullopt);
    EXPECT_EQ(r.raw(0, 2), std::optional<std::string_view>(""));
    EXPECT_EQ(r.raw(0, 0), std::nullopt);

    // Arrays, including the empty one and a non-default lower bound.
    std::vector<std::int16_t> drivers{3, -7, 32767};
    std::vector<std::int32_t> times{61234, 0, -1};
    r = co_await c.query("SELECT $1::smallint[], $2::int[], $3::int[], '[0:1]={5,6}'::int[]", drivers, times,
                         std::vector<std::int32_t>{});
    EXPECT_EQ(r.get<std::vector<std::int16_t>>(0, 0), drivers);
    EXPECT_EQ(r.get<std::vector<std::int32_t>>(0, 1), times);
    EXPECT_EQ(r.get<std::vector<std::int32_t>>(0, 2), std::vector<std::int32_t>{});
    EXPECT_EQ(r.get<std::vector<std::int32_t>>(0, 3), (std::vector<std::int32_t>{5, 6}));

    // Parameters cannot change the statement: SQL text in a value stays a value.
    r = co_await c.query("SELECT $1::text", "'); DROP TABLE x; --");
    EXPECT_EQ(r.get<std::string_view>(0, 0), "'); DROP TABLE x; --");
  });
}

TEST_F(ConnectionTest, ResultMetadataAndAffectedRows) {
  with_connection([](pg::Connection& c) -> asio::awaitable<void> {
    co_await c.execute("CREATE TABLE laps (driver smallint, lap int, time int)");
    auto ins = co_await c.query("INSERT INTO laps VALUES ($1, 1, 100), ($1, 2, 90), (2, 1, 95)", 1);
    EXPECT_EQ(ins.affected_rows(), 3);
    EXPECT_EQ(ins.command_tag(), "INSERT 0 3");
    auto upd = co_await c.query("UPDATE laps SET time = time + 1 WHERE driver = $1", 1);
    EXPECT_EQ(upd.affected_rows(), 2);

    auto r = co_await c.query("SELECT driver, lap, time AS lap_time FROM laps WHERE driver = $1 ORDER BY lap", 1);
    EXPECT_EQ(r.rows(), 2);
    EXPECT_EQ(r.column_name(2), "lap_time");
    EXPECT_EQ(r.column_index("lap_time"), 2);
    EXPECT_EQ(r.column_index("missing"), -1);
    EXPECT_EQ(r.column_type(0), 21u);  // smallint
    EXPECT_EQ(r.get<std::int32_t>(1, 2), 91);
    EXPECT_EQ(r.affected_rows(), 2);
  });
}

TEST_F(ConnectionTest, BadReadsAndValuesAreUsageErrors) {
  with_connection([](pg::Connection& c) -> asio::awaitable<void> {
    auto r = co_await c.query("SELECT NULL::int AS n, 70000 AS big, 'abc' AS word, '{1,NULL}'::int[] AS arr");
    struct Case {
      const char* name;
      std::function<void()> read;
      const char* message;
    };
    std::vector<Case> cases = {
        {"NULL into int", [&] { r.get<std::int32_t>(0, 0); }, "\"n\" of row 0 is NULL"},
        {"out of smallint range", [&] { r.get<std::int16_t>(0, 1); }, "\"big\" of row 0 does not hold"},
        {"text as int", [&] { r.get<std::int64_t>(0, 2); }, "\"word\""},
        {"text as bool", [&] { r.get<bool>(0, 2); }, "\"word\""},
        {"array with NULL", [&] { r.get<std::vector<std::int32_t>>(0, 3); }, "\"arr\""},
        {"no such row", [&] { r.get<std::int32_t>(1, 1); }, "no row 1"},
        {"no such column", [&] { r.get<std::int32_t>(0, 9); }, "no column 9"},
    };
    for (const auto& cs : cases) {
      try {
        cs.read();
        ADD_FAILURE() << cs.name << ": no error";
      } catch (const pg::Error& e) {
        EXPECT_EQ(e.kind(), Kind::usage) << cs.name;
        EXPECT_NE(std::string(e.what()).find(cs.message), std::string::npos) << cs.name << ": " << e.what();
      }
    }

    // PostgreSQL text cannot hold NUL; such a value is refused before anything is sent.
    try {
      co_await c.query("SELECT $1::text", std::string("a\0b", 3));
      ADD_FAILURE() << "NUL byte accepted";
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.kind(), Kind::usage);
    }
    EXPECT_EQ((co_await c.query("SELECT 1")).get<std::int32_t>(0, 0), 1);
  });
}

TEST_F(ConnectionTest, FailedStatementCarriesServerErrorAndLeavesConnectionUsable) {
  with_connection([](pg::Connection& c) -> asio::awaitable<void> {
    co_await c.execute("CREATE TABLE drivers (id smallint PRIMARY KEY, name text NOT NULL)");
    co_await c.query("INSERT INTO drivers VALUES ($1, $2)", 1, "Ann");
    struct Case {
      std::string sql;
      std::string sqlstate;
      std::string message;
      std::string constraint = {};
    };
    std::vector<Case> cases = {
        {"INSERT INTO drivers VALUES (1, 'Bob')", "23505", "duplicate key value violates unique constraint",
         "drivers_pkey"},
        {"SELEC 1", "42601", "syntax error"},
        {"SELECT * FROM nowhere", "42P01", "relation \"nowhere\" does not exist"},
        {"SELECT 1/0", "22012", "division by zero"},
    };
    // Twice each: a statement that failed to prepare must fail the same way again.
    for (int round = 0; round < 2; ++round) {
      for (const auto& cs : cases) {
        try {
          co_await c.query(cs.sql);
          ADD_FAILURE() << cs.sql << ": no error";
        } catch (const pg::Error& e) {
          EXPECT_EQ(e.kind(), Kind::query) << cs.sql;
          EXPECT_EQ(e.sqlstate(), cs.sqlstate) << cs.sql;
          EXPECT_EQ(e.constraint(), cs.constraint) << cs.sql;
          EXPECT_NE(std::string(e.what()).find(cs.message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(c.broken());
        auto r = co_await c.query("SELECT name FROM drivers WHERE id = $1", 1);
        EXPECT_EQ(r.get<std::string>(0, 0), "Ann");
      }
    }
    // Wrong parameter count is the server's error too, not a crash.
    try {
      co_await c.query("SELECT $1::int + $2::int", 1);
      ADD_FAILURE() << "missing parameter accepted";
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.kind(), Kind::query);
      EXPECT_EQ(e.sqlstate(), "08P01");
    }
    EXPECT_EQ((co_await c.query("SELECT $1::int + $2::int", 1, 2)).get<std::int32_t>(0, 0), 3);
  });
}

TEST_F(ConnectionTest, CachedStatementSurvivesSchemaChange) {
  with_connection([](pg::Connection& c) -> asio::awaitable<void> {
    co_await c.execute("CREATE TABLE tracks (id smallint)");
    co_await c.query("INSERT INTO tracks VALUES ($1)", 4);
    EXPECT_EQ((co_await c.query("SELECT * FROM tracks")).columns(), 1);
    // A migration adds a column: the prepared plan's result type no longer fits.
    co_await c.execute("ALTER TABLE tracks ADD COLUMN name text");
    auto r = co_await c.query("SELECT * FROM tracks");
    EXPECT_EQ(r.columns(), 2);
    EXPECT_EQ(r.get<std::int16_t>(0, 0), 4);
    // Likewise for a statement of a pipeline.
    co_await c.execute("ALTER TABLE tracks ADD COLUMN length int");
    std::vector<pg::Query> qs;
    qs.push_back({"SELECT * FROM tracks", {}});
    auto out = co_await c.pipeline(std::move(qs));
    EXPECT_EQ(std::holds_alternative<pg::Result>(out[0]) ? std::get<pg::Result>(out[0]).columns() : -1, 3);
  });
}

TEST_F(ConnectionTest, RowsHandedOverOneByOne) {
  with_connection([](pg::Connection& c) -> asio::awaitable<void> {
    co_await c.execute("CREATE TABLE laps (lap int, time int)");
    co_await c.execute("INSERT INTO laps SELECT g, 1000 + g FROM generate_series(1, 5000) g");
    std::vector<std::pair<int, int>> seen;
    bool one_row_each = true;
    const std::function<void(const pg::Result&)> keep = [&](const pg::Result& row) {
      one_row_each = one_row_each && row.rows() == 1 && row.columns() == 2;
      seen.emplace_back(row.get<std::int32_t>(0, 0), row.get<std::int32_t>(0, 1));
    };
    // Twice: the second time through the prepared statement.
    for (int round = 0; round < 2; ++round) {
      seen.clear();
      pg::Params p;
      p.add(std::int32_t{4000});
      pg::Result end = co_await c.query_rows("SELECT lap, time FROM laps WHERE lap <= $1 ORDER BY lap", p, keep);
      EXPECT_EQ(end.rows(), 0);
      EXPECT_EQ(end.command_tag(), "SELECT 4000");
      EXPECT_TRUE(one_row_each);
      EXPECT_EQ(seen.size(), 4000u);
      if (seen.size() != 4000u) co_return;
      EXPECT_EQ(seen.front(), std::make_pair(1, 1001));
      EXPECT_EQ(seen.back(), std::make_pair(4000, 5000));
    }

    // A statement that fails after some rows: those rows came, then its error; the
    // connection goes on.
    seen.clear();
    try {
      co_await c.query_rows("SELECT lap, 10 / (3 - lap) FROM laps ORDER BY lap", {}, keep);
      ADD_FAILURE() << "no error";
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.sqlstate(), "22012");
    }
    EXPECT_LE(seen.size(), 2u);
    EXPECT_FALSE(c.broken());
    EXPECT_EQ((co_await c.query("SELECT count(*) FROM laps")).get<std::int64_t>(0, 0), 5000);

    // A schema change that alters the prepared statement's columns: prepared again, and each
    // row is handed over once.
    co_await c.execute("ALTER TABLE laps ADD COLUMN driver int");
    int rows = 0, columns = 0;
    const std::function<void(const pg::Result&)> count = [&](const pg::Result& row) {
      ++rows;
      columns = row.columns();
    };
    co_await c.query_rows("SELECT * FROM laps WHERE lap <= 3", {}, count);
    co_await c.execute("ALTER TABLE laps ADD COLUMN car int");
    co_await c.query_rows("SELECT * FROM laps WHERE lap <= 3", {}, count);
    EXPECT_EQ(rows, 6);
    EXPECT_EQ(columns, 4);

    // A throw from the receiver ends the read with it and leaves the connection broken, its
    // other rows unread.
    int before_throw = 0;
    const std::function<void(const pg::Result&)> refuse = [&](const pg::Result&) {
      if (++before_throw == 10) throw std::runtime_error("enough");
    };
    EXPECT_THROW(co_await c.query_rows("SELECT * FROM laps", {}, refuse), std::runtime_error);
    EXPECT_EQ(before_throw, 10);
    EXPECT_TRUE(c.broken());
  });
}

pg::Query query_of(std::string sql, std::vector<std::int64_t> args = {}) {
  pg::Query q{std::move(sql), {}};
  for (auto a : args) q.params.add(a);
  return q;
}

// The SQLSTATE of a pipeline slot that must hold an error ("none" for a result).
std::string sqlstate_of(const std::variant<pg::Result, pg::Error>& slot) {
  const auto* e = std::get_if<pg::Error>(&slot);
  return e ? e->sqlstate() : "none";
}

// The value of a pipeline slot that must hold a result.
const pg::Result& result_of(const std::variant<pg::Result, pg::Error>& slot) {
  if (const auto* e = std::get_if<pg::Error>(&slot)) throw *e;
  return std::get<pg::Result>(slot);
}

TEST_F(ConnectionTest, PipelineRunsEachStatementAsIfAloneAndInOrder) {
  with_connection([](pg::Connection& c) -> asio::awaitable<void> {
    co_await c.execute("CREATE TABLE laps (n int PRIMARY KEY)");
    // Twice: first with every statement prepared on the way (a text used again in the same
    // pipeline takes the name prepared for its first use), then from the cache.
    for (int round = 0; round < 2; ++round) {
      co_await c.execute("TRUNCATE laps");
      std::vector<pg::Query> qs;
      qs.push_back(query_of("INSERT INTO laps VALUES ($1::int)", {1}));
      qs.push_back(query_of("SELECT count(*) FROM laps"));               // sees the insert before it
      qs.push_back(query_of("INSERT INTO laps VALUES ($1::int)", {1}));  // duplicate key
      qs.push_back(query_of("SELEC 1"));                                 // fails to prepare
      qs.push_back(query_of("INSERT INTO laps VALUES ($1::int)", {2}));  // not stopped by either
      qs.push_back(query_of("SELECT n FROM laps ORDER BY n"));
      qs.push_back(query_of("SELEC 1"));  // the same text again fails the same way
      auto out = co_await c.pipeline(std::move(qs));
      EXPECT_FALSE(c.broken());
      EXPECT_EQ(out.size(), 7u);
      EXPECT_EQ(sqlstate_of(out[6]), "42601");
      EXPECT_EQ(result_of(out[0]).affected_rows(), 1);
      EXPECT_EQ(result_of(out[1]).get<std::int64_t>(0, 0), 1);
      EXPECT_EQ(sqlstate_of(out[2]), "23505");
      EXPECT_EQ(sqlstate_of(out[3]), "42601");
      EXPECT_EQ(result_of(out[4]).affected_rows(), 1);
      const pg::Result& rows = result_of(out[5]);
      EXPECT_EQ(rows.rows(), 2);
      EXPECT_EQ(rows.get<std::int32_t>(1, 0), 2);
    }
    // The connection goes on as usual afterwards, also with an empty pipeline.
    EXPECT_TRUE((co_await c.pipeline({})).empty());
    EXPECT_EQ((co_await c.query("SELECT count(*) FROM laps")).get<std::int64_t>(0, 0), 2);
  });
}

// Starts `readers` shared pipelines on `c` at once and waits for them all; a reader that
// throws leaves its error. `meanwhile`, when given, runs on the connection's thread once every
// reader has had its turn to send its statements, before any has read an answer: until it
// returns, nothing more is sent or read.
using Outcome = std::variant<std::optional<std::vector<std::variant<pg::Result, pg::Error>>>, pg::Error>;
asio::awaitable<std::vector<Outcome>> share(pg::Connection& c, std::vector<std::vector<pg::Query>> readers,
                                            const std::function<void()>& meanwhile = {}) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<Outcome> out(readers.size());
  auto done = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < readers.size(); ++i)
    asio::co_spawn(
        ex,
        [&c, &out, &readers, i, done]() -> asio::awaitable<void> {
          try {
            out[i] = co_await c.shared_pipeline(readers[i]);
          } catch (const pg::Error& e) {
            out[i] = e;
          }
          ++*done;
        },
        asio::detached);
  // The readers start before this coroutine goes on, each running until it waits: the first
  // for its answers, the others for their turns.
  co_await asio::post(ex, asio::use_awaitable);
  if (meanwhile) meanwhile();
  while (*done < readers.size()) co_await pgtest::sleep_for(std::chrono::milliseconds(5));
  co_return out;
}

TEST_F(ConnectionTest, ReadersSharingAPipelineEachGetTheirOwnAnswers) {
  with_connection([this](pg::Connection& c) -> asio::awaitable<void> {
    const int pid = (co_await c.query("SELECT pg_backend_pid()")).get<std::int32_t>(0, 0);
    // Twice: first with the statements prepared by each reader on the way (three readers
    // preparing the same text at once), then from the cache.
    for (int round = 0; round < 2; ++round) {
      std::vector<std::vector<pg::Query>> readers(4);
      readers[0].push_back(query_of("SELECT $1::bigint FROM pg_sleep(0.1)", {10}));
      readers[0].push_back(query_of("SELECT pg_backend_pid()"));
      readers[1].push_back(query_of("SELECT 1/0"));  // fails, alone
      readers[1].push_back(query_of("SELECT $1::bigint FROM pg_sleep(0.1)", {11}));
      readers[2].push_back(query_of("SELEC 1"));  // fails to prepare
      readers[2].push_back(query_of("SELECT $1::bigint FROM pg_sleep(0.1)", {12}));
      const std::string last = "SELECT 4 AS last_reader";
      readers[3].push_back(query_of(last));
      // While the client sends and reads nothing, the server runs every reader's statements up
      // to the last reader's: all of them went out before the first reader's answer was read.
      const auto all_in_flight = [&] {
        EXPECT_TRUE(runs_to_its_end(pid, last)) << "the readers' statements are not all in flight at once";
      };
      auto out = co_await share(c, std::move(readers), all_in_flight);
      const auto* marker = std::get_if<0>(&out[3]);
      EXPECT_TRUE(marker && *marker && (*marker)->size() == 1) << "the last reader got no answer";
      if (marker && *marker && (*marker)->size() == 1) {
        EXPECT_EQ(result_of((**marker)[0]).get<std::int32_t>(0, 0), 4);
      }
      std::vector<std::vector<std::variant<pg::Result, pg::Error>>> got(3);
      for (std::size_t i = 0; i < 3; ++i) {
        auto* r = std::get_if<0>(&out[i]);
        EXPECT_TRUE(r && *r && (*r)->size() == 2) << "reader " << i << " got no answer";
        if (r && *r && (*r)->size() == 2)
          got[i] = std::move(**r);
        else
          for (int k = 0; k < 2; ++k) got[i].emplace_back(pg::Error(Kind::usage, "no answer"));
      }
      EXPECT_EQ(result_of(got[0][0]).get<std::int64_t>(0, 0), 10);
      EXPECT_EQ(sqlstate_of(got[1][0]), "22012");
      EXPECT_EQ(result_of(got[1][1]).get<std::int64_t>(0, 0), 11);
      EXPECT_EQ(sqlstate_of(got[2][0]), "42601");
      EXPECT_EQ(result_of(got[2][1]).get<std::int64_t>(0, 0), 12);
      EXPECT_EQ(c.expected_wait(pg::Clock::now()), pg::Clock::duration::zero()) << "a reader is left in flight";
      EXPECT_FALSE(c.broken());
      EXPECT_TRUE(c.shareable());
    }
    // Out of pipeline mode, fit for any use.
    EXPECT_EQ((co_await c.query("SELECT 7")).get<std::int32_t>(0, 0), 7);
    // A reader that leaves a transaction open leaves it to the pool's rollback before reuse.
    std::vector<pg::Query> begin;
    begin.push_back(query_of("BEGIN"));
    EXPECT_TRUE(co_await c.shared_pipeline(begin));
    EXPECT_TRUE(c.in_transaction());
  });
}

TEST_F(ConnectionTest, ReadersBehindABrokenConnectionAreToldToSendAgain) {
  with_connection([this](pg::Connection& c) -> asio::awaitable<void> {
    const int pid = (co_await c.query("SELECT pg_backend_pid()")).get<std::int32_t>(0, 0);
    std::vector<std::vector<pg::Query>> readers(3);
    readers[0].push_back(query_of("SELECT pg_sleep(5)"));
    readers[1].push_back(query_of("SELECT 1"));
    readers[2].push_back(query_of("SELECT 2"));
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [this, pid]() -> asio::awaitable<void> {
          co_await pgtest::sleep_for(std::chrono::milliseconds(200));
          run("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
        },
        asio::detached);
    const auto out = co_await share(c, std::move(readers));
    // The first reader's statement was running: it learns the connection broke, either as an
    // unanswered check (send again) or as the connection's error; those behind it send again.
    if (const auto* e = std::get_if<pg::Error>(&out[0]))
      EXPECT_EQ(e->kind(), Kind::connection);
    else
      EXPECT_FALSE(std::get<0>(out[0]).has_value());
    for (std::size_t i = 1; i < 3; ++i) {
      const auto* r = std::get_if<0>(&out[i]);
      EXPECT_TRUE(r && !r->has_value()) << "reader " << i << " was not told to send again";
    }
    EXPECT_TRUE(c.broken());
    EXPECT_FALSE(c.shareable());
  });
}

TEST_F(ConnectionTest, PipelineInsideATransactionAbortsItLikeOneByOne) {
  with_connection([](pg::Connection& c) -> asio::awaitable<void> {
    co_await c.execute("CREATE TABLE laps (n int PRIMARY KEY)");
    co_await c.execute("BEGIN");
    std::vector<pg::Query> qs;
    qs.push_back(query_of("INSERT INTO laps VALUES ($1::int)", {1}));
    qs.push_back(query_of("SELECT 1/0"));
    qs.push_back(query_of("INSERT INTO laps VALUES ($1::int)", {2}));
    auto out = co_await c.pipeline(std::move(qs));
    EXPECT_TRUE(std::holds_alternative<pg::Result>(out[0]));
    EXPECT_EQ(sqlstate_of(out[1]), "22012");
    EXPECT_EQ(sqlstate_of(out[2]), "25P02");  // in failed transaction
    co_await c.execute("ROLLBACK");
    EXPECT_EQ((co_await c.query("SELECT count(*) FROM laps")).get<std::int64_t>(0, 0), 0);
  });
}

TEST_F(ConnectionTest, PipelineLargerThanTheSocketBuffersCompletes) {
  with_connection([](pg::Connection& c) -> asio::awaitable<void> {
    // Enough statements and answers to fill both directions' buffers.
    std::vector<pg::Query> qs;
    for (std::int64_t i = 0; i < 3000; ++i) qs.push_back(query_of("SELECT $1::bigint, repeat('x', 200)", {i}));
    auto out = co_await c.pipeline(std::move(qs));
    EXPECT_EQ(out.size(), 3000u);
    for (std::int64_t i = 0; i < 3000; i += 997)
      EXPECT_EQ(result_of(out[static_cast<std::size_t>(i)]).get<std::int64_t>(0, 0), i);
    EXPECT_EQ(result_of(out.back()).get<std::int64_t>(0, 0), 2999);
  });
}

TEST_F(ConnectionTest, ExecuteRunsScriptsAndStopsAtFirstError) {
  with_connection([](pg::Connection& c) -> asio::awaitable<void> {
    auto last = co_await c.execute(
        "CREATE TABLE seasons (id smallint, title text); INSERT INTO seasons VALUES (1, 'a;b');"
        "SELECT count(*) FROM seasons");
    EXPECT_EQ(last.get<std::int64_t>(0, 0), 1);
    try {
      co_await c.execute("INSERT INTO seasons VALUES (2, 'x'); SELECT nope; INSERT INTO seasons VALUES (3, 'y')");
      ADD_FAILURE() << "no error";
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.sqlstate(), "42703");
    }
    // A multi-statement text is one implicit transaction: nothing of it stays.
    EXPECT_EQ((co_await c.query("SELECT count(*) FROM seasons")).get<std::int64_t>(0, 0), 1);
  });
}

TEST_F(ConnectionTest, NoticesAreNotPrinted) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  with_connection([](pg::Connection& c) -> asio::awaitable<void> {
    co_await c.execute("DO $$ BEGIN RAISE NOTICE 'a notice'; RAISE WARNING 'a warning'; END $$");
    co_await c.execute("ROLLBACK");  // "there is no transaction in progress"
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ConnectionTest, TransactionCommitAndRollback) {
  with_connection([](pg::Connection& c) -> asio::awaitable<void> {
    co_await c.execute("CREATE TABLE events (id bigint)");
    {
      auto tx = co_await pg::Transaction::begin(c);
      co_await tx.query("INSERT INTO events VALUES ($1)", std::int64_t{1});
      co_await tx.commit();
    }
    {
      auto tx = co_await pg::Transaction::begin(c);
      co_await tx.query("INSERT INTO events VALUES ($1)", std::int64_t{2});
      co_await tx.rollback();
    }
    auto r = co_await c.query("SELECT array_agg(id)::bigint[] FROM events");
    EXPECT_EQ(r.get<std::vector<std::int64_t>>(0, 0), std::vector<std::int64_t>{1});
    EXPECT_FALSE(c.in_transaction());
  });
}

TEST_F(ConnectionTest, AbandonedTransactionRollsBackBeforeNextStatement) {
  with_connection([this](pg::Connection& c) -> asio::awaitable<void> {
    co_await c.execute("CREATE TABLE events (id bigint)");
    try {
      auto tx = co_await pg::Transaction::begin(c);
      co_await tx.query("INSERT INTO events VALUES ($1)", std::int64_t{7});
      throw std::runtime_error("handler gave up");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(c.in_transaction());
    // The next statement runs outside the abandoned transaction, whose insert is gone,
    // and commits on its own: another session sees it at once.
    co_await c.query("INSERT INTO events VALUES ($1)", std::int64_t{8});
    EXPECT_EQ(run("SELECT array_agg(id) FROM events")[0][0], "{8}");
    // A new transaction can start right away.
    auto tx = co_await pg::Transaction::begin(c);
    co_await tx.commit();
  });
}

TEST_F(ConnectionTest, CommitAfterFailedStatementIsAnError) {
  with_connection([](pg::Connection& c) -> asio::awaitable<void> {
    co_await c.execute("CREATE TABLE events (id bigint PRIMARY KEY)");
    auto tx = co_await pg::Transaction::begin(c);
    co_await tx.query("INSERT INTO events VALUES ($1)", std::int64_t{1});
    try {
      co_await tx.query("INSERT INTO events VALUES ($1)", std::int64_t{1});
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.sqlstate(), "23505");
    }
    // The server answers COMMIT with ROLLBACK here; that must not look like success.
    try {
      co_await tx.commit();
      ADD_FAILURE() << "commit reported success";
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.kind(), Kind::query);
      EXPECT_NE(std::string(e.what()).find("rolled back"), std::string::npos);
    }
    EXPECT_EQ((co_await c.query("SELECT count(*) FROM events")).get<std::int64_t>(0, 0), 0);

    // Nested BEGIN is refused instead of silently joining the open transaction.
    auto outer = co_await pg::Transaction::begin(c);
    try {
      co_await pg::Transaction::begin(c);
      ADD_FAILURE() << "nested transaction accepted";
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.kind(), Kind::usage);
    }
    co_await outer.rollback();
  });
}

// BEGIN with the first statement and COMMIT with the last ones, in one round trip each: the
// same outcomes as one by one.
TEST_F(ConnectionTest, TransactionBegunAndCommittedWithItsStatements) {
  with_connection([this](pg::Connection& c) -> asio::awaitable<void> {
    co_await c.execute("CREATE TABLE events (id bigint PRIMARY KEY)");
    auto insert = [](std::int64_t id) {
      pg::Query q{"INSERT INTO events VALUES ($1) RETURNING id", {}};
      q.params.add(id);
      return q;
    };
    auto inserts = [&](const std::vector<std::int64_t>& ids) {
      std::vector<pg::Query> out;
      for (auto id : ids) out.push_back(insert(id));
      return out;
    };
    {
      auto [tx, first] = co_await pg::Transaction::begin_with(c, insert(1));
      EXPECT_EQ(std::get<pg::Result>(first).get<std::int64_t>(0, 0), 1);
      EXPECT_EQ(run("SELECT count(*) FROM events")[0][0], "0");  // not committed yet
      const std::vector<std::int64_t> ids{2, 3};
      auto rest = co_await tx.commit_after(inserts(ids));
      EXPECT_EQ(rest.size(), 2u);
      EXPECT_FALSE(c.in_transaction());
    }
    EXPECT_EQ(run("SELECT array_agg(id ORDER BY id) FROM events")[0][0], "{1,2,3}");

    // A failing statement among the last ones: its slot holds the error, the rest is rolled
    // back with it, and nothing throws (the outcomes say what failed).
    {
      auto [tx, first] = co_await pg::Transaction::begin_with(c, insert(4));
      EXPECT_TRUE(std::holds_alternative<pg::Result>(first));
      const std::vector<std::int64_t> ids{5, 1, 6};
      auto rest = co_await tx.commit_after(inserts(ids));
      EXPECT_TRUE(std::holds_alternative<pg::Result>(rest[0]));
      EXPECT_EQ(std::get<pg::Error>(rest[1]).sqlstate(), "23505");
      EXPECT_EQ(std::get<pg::Error>(rest[2]).sqlstate(), "25P02");
      EXPECT_FALSE(c.in_transaction());
    }
    // A failing first statement: the transaction is open and aborted, and rolled back once
    // abandoned.
    {
      auto [tx, first] = co_await pg::Transaction::begin_with(c, insert(2));
      EXPECT_EQ(std::get<pg::Error>(first).sqlstate(), "23505");
    }
    EXPECT_EQ((co_await c.query("SELECT count(*) FROM events")).get<std::int64_t>(0, 0), 3);
    EXPECT_EQ(run("SELECT array_agg(id ORDER BY id) FROM events")[0][0], "{1,2,3}");
  });
}

// A lap and the record it sets, written in one transaction in several ways, with the record's
// UPDATE prepared before its result type changed.
namespace stale {

const char* const lap_sql = "INSERT INTO laps VALUES (1)";
const char* const best_sql = "UPDATE best SET t = $1 WHERE id = 1 RETURNING id, t";

pg::Query lap() { return {lap_sql, {}}; }
pg::Query best() { return query_of(best_sql, {50}); }
std::vector<pg::Query> both(pg::Query a, pg::Query b) {
  std::vector<pg::Query> out;
  out.push_back(std::move(a));
  out.push_back(std::move(b));
  return out;
}

asio::awaitable<void> begin_with_lap_commit_after_best(pg::Connection& c) {
  auto [tx, first] = co_await pg::Transaction::begin_with(c, lap());
  std::vector<pg::Query> rest;
  rest.push_back(best());
  co_await tx.commit_after(std::move(rest));
}
asio::awaitable<void> begin_with_best_commit_after_lap(pg::Connection& c) {
  auto [tx, first] = co_await pg::Transaction::begin_with(c, best());
  std::vector<pg::Query> rest;
  rest.push_back(lap());
  co_await tx.commit_after(std::move(rest));
}
asio::awaitable<void> pipeline_in_begun_transaction(pg::Connection& c) {
  auto tx = co_await pg::Transaction::begin(c);
  co_await c.pipeline(both(lap(), best()));
  co_await tx.commit();
}
asio::awaitable<void> queries_in_begun_transaction(pg::Connection& c) {
  auto tx = co_await pg::Transaction::begin(c);
  co_await tx.query(lap_sql);
  co_await tx.query(best_sql, std::int64_t{50});
  co_await tx.commit();
}
asio::awaitable<void> pipeline_holding_its_own_block(pg::Connection& c) {
  std::vector<pg::Query> qs;
  qs.push_back({"BEGIN", {}});
  qs.push_back(lap());
  qs.push_back(best());
  qs.push_back({"COMMIT", {}});
  co_await c.pipeline(std::move(qs));
}

}  // namespace stale

// A statement whose prepared plan went stale inside a transaction never runs again outside
// it: the transaction fails whole, with neither row written, and the stale plan is dropped, so
// that the same transaction run again writes both.
TEST_F(ConnectionTest, AStalePlanInsideATransactionFailsItWholeAndIsPreparedAfresh) {
  using Attempt = asio::awaitable<void> (*)(pg::Connection&);
  const std::pair<const char*, Attempt> cases[] = {
      {"begin_with, then commit_after with the stale statement", stale::begin_with_lap_commit_after_best},
      {"begin_with the stale statement, then commit_after", stale::begin_with_best_commit_after_lap},
      {"a pipeline inside a begun transaction", stale::pipeline_in_begun_transaction},
      {"statements one by one inside a begun transaction", stale::queries_in_begun_transaction},
      {"a pipeline that holds BEGIN and COMMIT", stale::pipeline_holding_its_own_block},
  };
  for (const auto& [name, attempt] : cases) {
    SCOPED_TRACE(name);
    run("DROP TABLE IF EXISTS laps, best; CREATE TABLE laps (id int PRIMARY KEY); "
        "CREATE TABLE best (id int PRIMARY KEY, t int); INSERT INTO best VALUES (1, 100)");
    const auto stored = [this] {
      return run("SELECT (SELECT count(*) FROM laps) || ' ' || (SELECT t FROM best)")[0][0];
    };
    with_connection([&](pg::Connection& c) -> asio::awaitable<void> {
      co_await c.query(stale::best_sql, std::int64_t{100});  // prepared and cached
      co_await c.execute("ALTER TABLE best ALTER COLUMN t TYPE bigint");
      try {
        co_await attempt(c);
      } catch (const pg::Error&) {
      }
      EXPECT_EQ(stored(), "0 100");
      EXPECT_FALSE(c.broken());
      try {
        co_await attempt(c);
      } catch (const pg::Error& e) {
        ADD_FAILURE() << "the second attempt failed: " << e.what();
      }
      EXPECT_EQ(stored(), "1 50");
    });
  }
}

TEST_F(ConnectionTest, ConnectFailureNeverShowsThePassword) {
  const std::string wrong = "Wr0ng-p@ss/w:rd-zq81x";
  pg::ConnectParams p = params();
  p.set("password", wrong);
  try {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> { co_await pg::Pool::create(ex, p); });
    FAIL() << "connected with a wrong password";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.kind(), Kind::connection);
    std::string msg = e.what();
    EXPECT_NE(msg.find("password authentication failed"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(wrong), std::string::npos) << msg;
    EXPECT_EQ(msg.find("zq81x"), std::string::npos) << msg;
  }
}

TEST_F(ConnectionTest, PasswordWithUrlCharactersIsUsedVerbatim) {
  const std::string password = "p@ss/w:rd?#%20=x";
  run("CREATE ROLE racer LOGIN PASSWORD '" + password + "'");
  pg::ConnectParams p = params();
  p.set("user", "racer").set("password", password);
  auto who = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto conn = co_await pg::Connection::connect(ex, p);
    co_return (co_await conn->query("SELECT current_user::text")).get<std::string>(0, 0);
  });
  EXPECT_EQ(who, "racer");
}

TEST_F(ConnectionTest, ConnectsWhereLibpqWouldConnect) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> changes;
  };
  const std::string port = std::to_string(cluster().port());
  const std::vector<Case> cases = {
      // Empty values are not passed: libpq's defaults apply to them.
      {"unix socket, empty values", {{"host", cluster().socket_dir()}, {"sslmode", ""}, {"application_name", ""}}},
      // The first address refuses, so libpq moves on to a new socket while connecting.
      {"second host of a list", {{"host", "127.0.0.1,127.0.0.1"}, {"port", "1," + port}}},
      {"localhost", {{"host", "localhost"}}},
  };
  for (const auto& cs : cases) {
    pg::ConnectParams p = params();
    for (const auto& [k, v] : cs.changes) p.set(k, v);
    auto got = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      auto conn = co_await pg::Connection::connect(ex, p);
      co_return (co_await conn->query("SELECT current_database()::text")).get<std::string>(0, 0);
    });
    EXPECT_EQ(got, database()) << cs.name;
  }
}

}  // namespace
