// The connection pool against a real server: limits, waiting, timeouts, dead and aged
// connections, server restarts.
#include "pg_test_util.hpp"
#include "testsupport/pg_cluster.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using pgtest::run_async;
using pgtest::sleep_for;
using Kind = pg::Error::Kind;
using namespace std::chrono_literals;

class PoolTest : public testsupport::PgTest {};

asio::awaitable<int> backend_pid(pg::PooledConnection& c) {
  co_return (co_await c.query("SELECT pg_backend_pid()")).get<std::int32_t>(0, 0);
}

// A reader's borrow that waits in the background; `got_pid` is 0 until it is lent a
// connection, then that connection's backend.
void acquire_in_background(const asio::any_io_executor& ex, const pg::Pool& pool, std::atomic<int>& got_pid) {
  asio::co_spawn(
      ex,
      [&pool, &got_pid]() -> asio::awaitable<void> {
        auto conn = co_await pool.acquire();
        got_pid = co_await backend_pid(conn);
      },
      asio::detached);
}

TEST_F(PoolTest, CreateOpensOneCheckedConnection) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = co_await pg::Pool::create(ex, params());
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.idle(), 1u);
    EXPECT_EQ(run("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND pid <> pg_backend_pid()")[0][0],
              "1");
    // A copy is the same pool.
    pg::Pool copy = pool;
    auto conn = co_await copy.acquire();
    EXPECT_EQ(pool.idle(), 0u);
    EXPECT_EQ(pool.size(), 1u);
  });
}

TEST_F(PoolTest, ManyConcurrentQueriesShareTenConnections) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = co_await pg::Pool::create(ex, params());
    std::atomic<int> lent{0}, most_lent{0}, done{0}, wrong{0}, failed{0};
    std::mutex pids_mu;
    std::set<int> pids;
    for (int i = 0; i < 200; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            try {
              auto conn = co_await pool.acquire();
              int now = ++lent;
              for (int m = most_lent; now > m && !most_lent.compare_exchange_weak(m, now);) {
              }
              auto r = co_await conn.query("SELECT $1::int * 2, pg_backend_pid() FROM pg_sleep(0.002)", i);
              if (r.get<std::int32_t>(0, 0) != i * 2) ++wrong;
              {
                std::lock_guard lock(pids_mu);
                pids.insert(r.get<std::int32_t>(0, 1));
              }
              --lent;
            } catch (const std::exception&) {
              ++failed;
            }
            ++done;
          },
          asio::detached);
    }
    while (done < 200) co_await sleep_for(5ms);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(most_lent, 10);
    EXPECT_LE(pids.size(), 10u);
    EXPECT_EQ(pool.size(), pids.size());
  });
}

TEST_F(PoolTest, AcquireWaitsForARelease) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = co_await pg::Pool::create(ex, params());
    std::vector<pg::PooledConnection> held;
    for (int i = 0; i < 10; ++i) held.push_back(co_await pool.acquire());
    EXPECT_EQ(pool.size(), 10u);
    int released_pid = co_await backend_pid(held[3]);

    std::atomic<int> got_pid{0};
    acquire_in_background(ex, pool, got_pid);
    co_await sleep_for(100ms);
    EXPECT_EQ(got_pid, 0) << "acquire did not wait";
    held[3].release();
    for (int i = 0; i < 200 && got_pid == 0; ++i) co_await sleep_for(5ms);
    EXPECT_EQ(got_pid, released_pid);
    EXPECT_EQ(pool.size(), 10u);
  });
}

TEST_F(PoolTest, AcquireTimesOutWithAClearError) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    pg::PoolSettings s;
    s.max_connections = 1;
    s.acquire_timeout = 3s;  // also bounds the connect in create: slow under ASan on a busy machine
    auto pool = co_await pg::Pool::create(ex, params(), s);
    auto a = co_await pool.acquire();
    auto start = pg::Clock::now();
    try {
      co_await pool.acquire();
      ADD_FAILURE() << "acquire succeeded beyond the limit";
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.kind(), Kind::timeout);
      EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
    EXPECT_GE(pg::Clock::now() - start, 3s);
    // The timed-out waiter is gone: a release now goes to the idle list.
    a.release();
    EXPECT_EQ(pool.idle(), 1u);
    auto b = co_await pool.acquire();
    EXPECT_EQ(pool.size(), 1u);
  });
}

TEST_F(PoolTest, BrokenConnectionIsDiscardedAndReplaced) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = co_await pg::Pool::create(ex, params());
    int killed;
    {
      auto conn = co_await pool.acquire();
      killed = co_await backend_pid(conn);
      run("SELECT pg_terminate_backend(" + std::to_string(killed) + ")");
      try {
        co_await conn.query("SELECT 1");
        ADD_FAILURE() << "query on a terminated connection succeeded";
      } catch (const pg::Error& e) {
        EXPECT_EQ(e.kind(), Kind::connection) << e.what();
      }
      EXPECT_TRUE(conn->broken());
    }
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.idle(), 0u);
    auto conn = co_await pool.acquire();
    EXPECT_NE(co_await backend_pid(conn), killed);
  });
}

// An error of the session closes the connection on its return; a statement's own error
// keeps it.
TEST_F(PoolTest, ConnectionsThatFailForTheirSessionAreClosed) {
  struct Case {
    const char* setup;  // run on the borrowed connection first
    const char* failing;
    const char* sqlstate;
    bool kept;
  };
  const std::vector<Case> cases{
      {"BEGIN READ ONLY", "CREATE TEMP TABLE t (a int)", "25006", false},
      {"SET default_transaction_read_only = on", "CREATE TEMP TABLE t (a int)", "25006", false},
      {"SELECT 1", "SELECT 1 / 0", "22012", true},
      {"CREATE TEMP TABLE u (a int PRIMARY KEY); INSERT INTO u VALUES (1)", "INSERT INTO u VALUES (1)", "23505", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto pool = co_await pg::Pool::create(ex, params());
      int pid;
      {
        auto conn = co_await pool.acquire();
        pid = co_await backend_pid(conn);
        co_await conn.execute(c.setup);
        try {
          co_await conn.query(c.failing);
          ADD_FAILURE() << "the statement succeeded";
        } catch (const pg::Error& e) {
          EXPECT_EQ(e.sqlstate(), c.sqlstate) << e.what();
        }
        EXPECT_EQ(conn->broken(), !c.kept);
      }
      EXPECT_EQ(pool.idle(), c.kept ? 1u : 0u);
      auto conn = co_await pool.acquire();
      EXPECT_EQ(co_await backend_pid(conn) == pid, c.kept);
    });
  }
}

// A server that stops answering ends the operation at its deadline and the connection with
// it; a lent connection whose check goes unanswered is passed over for a fresh one.
TEST_F(PoolTest, ASilentServerIsBoundedByDeadlines) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    pg::PoolSettings s;
    s.answer_timeout = 500ms;
    s.check_timeout = 300ms;
    auto pool = co_await pg::Pool::create(ex, params(), s);
    // A statement alone, and one in a pipeline (named lists: GCC 12 destroys braced
    // temporaries in a coroutine twice).
    const std::vector<bool> in_pipeline{false, true};
    for (const bool piped : in_pipeline) {
      auto conn = co_await pool.acquire();
      const auto start = pg::Clock::now();
      try {
        std::vector<pg::Query> queries(1);
        queries[0].sql = "SELECT pg_sleep(5)";
        if (piped)
          co_await conn.pipeline(std::move(queries));
        else
          co_await conn.query("SELECT pg_sleep(5)");
        ADD_FAILURE() << "the statement was answered";
      } catch (const pg::Error& e) {
        EXPECT_EQ(e.kind(), Kind::timeout) << e.what();
      }
      EXPECT_LT(pg::Clock::now() - start, 3s) << piped;
      EXPECT_TRUE(conn->broken()) << piped;
    }
    EXPECT_EQ(pool.size(), 0u);

    // Two idle connections whose backends are frozen.
    std::vector<int> frozen;
    {
      auto a = co_await pool.acquire();
      auto b = co_await pool.acquire();
      frozen.push_back(co_await backend_pid(a));
      frozen.push_back(co_await backend_pid(b));
    }
    for (int pid : frozen) ::kill(pid, SIGSTOP);
    const auto start = pg::Clock::now();
    auto conn = co_await pool.acquire();
    const int fresh = co_await backend_pid(conn);
    std::vector<pg::Query> seven(1);
    seven[0].sql = "SELECT 7";
    auto read = co_await pool.pipeline(std::move(seven));
    for (int pid : frozen) ::kill(pid, SIGCONT);
    EXPECT_LT(pg::Clock::now() - start, 3s);
    EXPECT_TRUE(fresh != frozen[0] && fresh != frozen[1]);
    EXPECT_EQ(std::get<pg::Result>(read[0]).get<std::int32_t>(0, 0), 7);
  });
}

// A handle bounded by a deadline: its borrow's wait, and every operation on what it lends,
// end by then, well before the pool's own timeouts; the connection goes back without the bound.
TEST_F(PoolTest, ABoundedHandleEndsItsBorrowsAtItsDeadline) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    pg::PoolSettings s;
    s.max_connections = 2;
    auto pool = co_await pg::Pool::create(ex, params(), s);
    const auto timed_out = [](const pg::Error& e) { return e.kind() == Kind::timeout; };

    // Statements alone and through a pipeline, on a connection it lends.
    auto start = pg::Clock::now();
    {
      auto conn = co_await pool.until(start + 300ms).acquire();
      try {
        co_await conn.query("SELECT pg_sleep(5)");
        ADD_FAILURE() << "the statement outlived the deadline";
      } catch (const pg::Error& e) {
        EXPECT_TRUE(timed_out(e)) << e.what();
      }
    }
    EXPECT_LT(pg::Clock::now() - start, 2s);
    start = pg::Clock::now();
    std::vector<pg::Query> slow(1);
    slow[0].sql = "SELECT pg_sleep(5)";
    try {
      co_await pool.until(start + 300ms).pipeline(std::move(slow));
      ADD_FAILURE() << "the pipeline outlived the deadline";
    } catch (const pg::Error& e) {
      EXPECT_TRUE(timed_out(e)) << e.what();
    }
    EXPECT_LT(pg::Clock::now() - start, 2s);

    // The wait for a connection while both are lent.
    auto a = co_await pool.acquire();
    auto b = co_await pool.acquire();
    start = pg::Clock::now();
    try {
      co_await pool.until(start + 300ms).acquire(pg::Priority::urgent);
      ADD_FAILURE() << "a connection was lent beyond the limit";
    } catch (const pg::Error& e) {
      EXPECT_TRUE(timed_out(e)) << e.what();
    }
    EXPECT_LT(pg::Clock::now() - start, 2s);

    // Lent to the unbounded handle again, a connection has no deadline left.
    b.release();
    int lent_bounded = 0;
    {
      auto bounded = co_await pool.until(pg::Clock::now() + 300ms).acquire();
      lent_bounded = co_await backend_pid(bounded);
    }
    co_await sleep_for(500ms);
    auto c = co_await pool.acquire();
    EXPECT_EQ(co_await backend_pid(c), lent_bounded);
    EXPECT_EQ((co_await c.query("SELECT 1 FROM pg_sleep(0.2)")).rows(), 1);
  });
}

TEST_F(PoolTest, DeadIdleConnectionIsReplacedOnAcquire) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = co_await pg::Pool::create(ex, params());
    int first;
    {
      auto conn = co_await pool.acquire();
      first = co_await backend_pid(conn);
    }
    run("SELECT pg_terminate_backend(" + std::to_string(first) + ")");
    auto conn = co_await pool.acquire();  // the check finds the dead one
    EXPECT_NE(co_await backend_pid(conn), first);
    EXPECT_EQ(pool.size(), 1u);
  });
}

TEST_F(PoolTest, KeepsServingAfterServerRestart) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = co_await pg::Pool::create(ex, params());
    {
      auto a = co_await pool.acquire();
      auto b = co_await pool.acquire();
      co_await a.query("SELECT 1");
      co_await b.query("SELECT 1");
    }
    EXPECT_EQ(pool.idle(), 2u);
    cluster().restart();
    auto conn = co_await pool.acquire();
    EXPECT_EQ((co_await conn.query("SELECT $1::int", 5)).get<std::int32_t>(0, 0), 5);
    EXPECT_EQ(pool.size(), 1u);
  });
}

TEST_F(PoolTest, ServerDownGivesConnectionErrorsThenRecovers) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = co_await pg::Pool::create(ex, params());
    cluster().stop();
    for (int i = 0; i < 3; ++i) {
      try {
        co_await pool.acquire();
        ADD_FAILURE() << "acquire succeeded with the server down";
      } catch (const pg::Error& e) {
        EXPECT_EQ(e.kind(), Kind::connection) << e.what();
      }
    }
    EXPECT_EQ(pool.size(), 0u);  // failed attempts leave no slot taken
    cluster().start();
    auto conn = co_await pool.acquire();
    EXPECT_EQ((co_await conn.query("SELECT 1")).rows(), 1);
  });
}

TEST_F(PoolTest, IdleAndAgedConnectionsAreClosed) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    pg::PoolSettings idle;
    idle.idle_timeout = 100ms;
    auto pool = co_await pg::Pool::create(ex, params(), idle);
    for (int i = 0; i < 100 && pool.size() > 0; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(pool.size(), 0u) << "idle connection not closed";

    pg::PoolSettings aged;
    aged.max_lifetime = 150ms;
    auto pool2 = co_await pg::Pool::create(ex, params(), aged);
    auto conn = co_await pool2.acquire();
    int first = co_await backend_pid(conn);
    co_await sleep_for(200ms);
    conn.release();  // too old to go back
    EXPECT_EQ(pool2.size(), 0u);
    conn = co_await pool2.acquire();
    EXPECT_NE(co_await backend_pid(conn), first);
  });
}

asio::awaitable<pg::Pool> one_connection_pool(asio::any_io_executor ex, pg::ConnectParams params) {
  pg::PoolSettings s;
  s.max_connections = 1;
  co_return co_await pg::Pool::create(ex, std::move(params), s);
}

TEST_F(PoolTest, AbandonedTransactionIsRolledBackBeforeReuse) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = co_await one_connection_pool(ex, params());
    {
      auto conn = co_await pool.acquire();
      co_await conn.execute("CREATE TABLE laps (lap int)");
      auto tx = co_await pg::Transaction::begin(conn);
      co_await tx.query("INSERT INTO laps VALUES ($1)", 1);
      // conn and tx leave scope unfinished
    }
    {
      auto conn = co_await pool.acquire();
      EXPECT_FALSE(conn->in_transaction());
      EXPECT_EQ((co_await conn.query("SELECT count(*) FROM laps")).get<std::int64_t>(0, 0), 0);
      // A transaction opened by hand and left open is not handed on either.
      co_await conn.execute("BEGIN; INSERT INTO laps VALUES (2)");
    }
    auto conn = co_await pool.acquire();
    EXPECT_EQ((co_await conn.query("SELECT count(*) FROM laps")).get<std::int64_t>(0, 0), 0);
  });
}

// A connection released while an acquire or a pipeline waits is checked on its way to the
// waiter (a pipeline's statements go out with the check): an abandoned transaction is
// rolled back, and a dead connection is replaced before the waiter sees anything of it.
TEST_F(PoolTest, AConnectionReleasedToAWaiterIsCheckedOnTheWay) {
  struct Seen {
    bool done = false;
    int pid = 0;
    std::int64_t laps = -1;  // rows of laps the waiter sees: 0 once the insert is rolled back
  };
  using Waiting = asio::awaitable<void> (*)(pg::Pool&, Seen&);
  const std::pair<const char*, Waiting> waiters[] = {
      {"acquire",
       [](pg::Pool& pool, Seen& seen) -> asio::awaitable<void> {
         auto conn = co_await pool.acquire();
         EXPECT_FALSE(conn->in_transaction());
         seen.pid = co_await backend_pid(conn);
         seen.laps = (co_await conn.query("SELECT count(*) FROM laps")).get<std::int64_t>(0, 0);
         seen.done = true;
       }},
      {"pipeline",
       [](pg::Pool& pool, Seen& seen) -> asio::awaitable<void> {
         pg::Params from;
         from.add(0);
         std::vector<pg::Query> queries;
         queries.push_back({"SELECT pg_backend_pid()", {}});
         queries.push_back({"SELECT count(*) FROM laps WHERE lap >= $1", std::move(from)});
         auto results = co_await pool.pipeline(std::move(queries));
         seen.pid = std::get<pg::Result>(results.at(0)).get<std::int32_t>(0, 0);
         seen.laps = std::get<pg::Result>(results.at(1)).get<std::int64_t>(0, 0);
         seen.done = true;
       }},
  };
  for (const auto& [kind, waiting] : waiters) {
    SCOPED_TRACE(kind);
    run_async([&, waiting = waiting](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto pool = co_await one_connection_pool(ex, params());
      auto held = co_await pool.acquire();
      co_await held.execute("DROP TABLE IF EXISTS laps; CREATE TABLE laps (lap int)");
      co_await held.execute("BEGIN; INSERT INTO laps VALUES (1)");
      const int first = co_await backend_pid(held);
      auto wait_for_one = [&](Seen& seen) { asio::co_spawn(ex, waiting(pool, seen), asio::detached); };

      Seen rolled_back;
      wait_for_one(rolled_back);
      co_await sleep_for(50ms);
      held.release();  // inside the open transaction
      for (int i = 0; i < 400 && !rolled_back.done; ++i) co_await sleep_for(5ms);
      EXPECT_TRUE(rolled_back.done);
      EXPECT_EQ(rolled_back.pid, first);
      EXPECT_EQ(rolled_back.laps, 0);

      held = co_await pool.acquire();
      Seen replaced;
      wait_for_one(replaced);
      co_await sleep_for(50ms);
      run("SELECT pg_terminate_backend(" + std::to_string(first) + ")");
      held.release();
      for (int i = 0; i < 400 && !replaced.done; ++i) co_await sleep_for(5ms);
      EXPECT_TRUE(replaced.done) << "the waiter got the dead connection";
      EXPECT_NE(replaced.pid, first);
      EXPECT_EQ(replaced.laps, 0);
      EXPECT_EQ(pool.size(), 1u);
    });
  }
}

// A pipeline that finds an idle connection sends its statements with that connection's
// check: an abandoned transaction is rolled back before them, and when the connection is
// dead they go out again on a new one.
TEST_F(PoolTest, APipelineOnAnIdleConnectionIsCheckedWithIt) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = co_await one_connection_pool(ex, params());
    int first;
    {
      auto held = co_await pool.acquire();
      co_await held.execute("CREATE TABLE laps (lap int)");
      co_await held.execute("BEGIN; INSERT INTO laps VALUES (1)");
      first = co_await backend_pid(held);
    }
    auto read = [&]() -> asio::awaitable<std::pair<int, std::int64_t>> {
      std::vector<pg::Query> queries;
      queries.push_back({"SELECT pg_backend_pid()", {}});
      queries.push_back({"SELECT count(*) FROM laps", {}});
      auto results = co_await pool.pipeline(std::move(queries));
      co_return std::pair{std::get<pg::Result>(results.at(0)).get<std::int32_t>(0, 0),
                          std::get<pg::Result>(results.at(1)).get<std::int64_t>(0, 0)};
    };
    const auto rolled_back = co_await read();
    EXPECT_EQ(rolled_back.first, first);
    EXPECT_EQ(rolled_back.second, 0);

    run("SELECT pg_terminate_backend(" + std::to_string(first) + ")");
    const auto replaced = co_await read();
    EXPECT_NE(replaced.first, first);
    EXPECT_EQ(replaced.second, 0);
    EXPECT_EQ(pool.size(), 1u);
  });
}

// A borrower's first reads go out with the check of the connection it gets, and it keeps the
// connection for what follows: an abandoned transaction is rolled back before them, a failing
// read fails only its own slot, and when the idle connection is dead the reads are sent
// again on a new one.
TEST_F(PoolTest, ABorrowWithReadsSendsThemWithTheCheckAndKeepsTheConnection) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = co_await pg::Pool::create(ex, params());
    int first;
    {
      auto held = co_await pool.acquire(pg::Priority::urgent);
      co_await held.execute("CREATE TABLE laps (lap int)");
      co_await held.execute("BEGIN; INSERT INTO laps VALUES (1)");
      first = co_await backend_pid(held);
    }
    auto borrow = [&]() {
      std::vector<pg::Query> reads;
      reads.push_back({"SELECT pg_backend_pid()", {}});
      reads.push_back({"SELECT count(*) FROM laps", {}});
      reads.push_back({"SELECT * FROM no_such_table", {}});
      return pool.acquire_with(pg::Priority::urgent, std::move(reads));
    };
    {
      auto [conn, results] = co_await borrow();
      EXPECT_EQ(std::get<pg::Result>(results.at(0)).get<std::int32_t>(0, 0), first);
      EXPECT_EQ(std::get<pg::Result>(results.at(1)).get<std::int64_t>(0, 0), 0);
      EXPECT_EQ(std::get<pg::Error>(results.at(2)).kind(), Kind::query);
      auto tx = co_await pg::Transaction::begin(conn);
      co_await tx.execute("INSERT INTO laps VALUES (2)");
      co_await tx.commit();
      EXPECT_EQ(co_await backend_pid(conn), first);
    }

    run("SELECT pg_terminate_backend(" + std::to_string(first) + ")");
    auto [conn, results] = co_await borrow();
    const int second = std::get<pg::Result>(results.at(0)).get<std::int32_t>(0, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(std::get<pg::Result>(results.at(1)).get<std::int64_t>(0, 0), 1);
    EXPECT_EQ(co_await backend_pid(conn), second);
    EXPECT_EQ(pool.size(), 1u);
  });
}

// Readers that find no free connection send their statements behind those of readers in
// flight on the same executor: each gets its own answers, a failing statement fails only its
// reader, and the readers behind one whose connection dies get theirs from another.
TEST_F(PoolTest, ReadersShareBusyConnectionsAndEachGetsItsOwnAnswers) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    pg::PoolSettings settings;
    settings.max_connections = 2;
    auto pool = co_await pg::Pool::create(ex, params(), settings);
    constexpr int readers = 40;
    std::atomic<int> done{0}, right{0}, own_failure{0}, fives_answered{0}, broken{0};
    std::mutex pids_mu;
    std::set<int> pids;
    auto read = [&](int i) -> asio::awaitable<void> {
      std::vector<pg::Query> queries;
      queries.push_back({"SELECT $1::int, pg_backend_pid() FROM pg_sleep(0.02)", {}});
      queries.back().params.add(i);
      queries.push_back({i % 5 == 0 ? "SELECT 1/0" : "SELECT 1", {}});
      try {
        auto out = co_await pool.pipeline(std::move(queries));
        const auto& first = std::get<pg::Result>(out.at(0));
        if (first.get<std::int32_t>(0, 0) == i) ++right;
        if (i % 5 == 0) ++fives_answered;
        {
          std::lock_guard lock(pids_mu);
          pids.insert(first.get<std::int32_t>(0, 1));
        }
        if (i % 5 == 0 && std::holds_alternative<pg::Error>(out.at(1)) &&
            std::get<pg::Error>(out.at(1)).sqlstate() == "22012")
          ++own_failure;
        if (i % 5 != 0 && std::holds_alternative<pg::Error>(out.at(1))) ADD_FAILURE() << "reader " << i;
      } catch (const pg::Error& e) {
        // Only a reader whose statements were running when its connection died.
        EXPECT_EQ(e.kind(), Kind::connection) << e.what();
        ++broken;
      }
      ++done;
    };
    for (int i = 0; i < readers; ++i) asio::co_spawn(ex, read(i), asio::detached);
    co_await sleep_for(100ms);
    // Every backend of the pool dies while readers are in flight on it.
    run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
        "AND pid <> pg_backend_pid()");
    while (done < readers) co_await sleep_for(5ms);
    EXPECT_LE(broken, 2) << "at most the first reader of each of the two connections";
    EXPECT_EQ(right + broken, readers);
    EXPECT_EQ(own_failure, fives_answered);
    EXPECT_LE(pool.size(), 2u);
    EXPECT_GE(pids.size(), 2u) << "answers came from the connections opened after the kill";
  });
}

// A reader does not queue behind a long read in flight while the pool has a free connection.
TEST_F(PoolTest, AReaderGoesBesideALongReadNotBehindIt) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    pg::PoolSettings settings;
    settings.max_connections = 2;
    auto pool = co_await pg::Pool::create(ex, params(), settings);
    std::atomic<bool> long_done{false};
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          std::vector<pg::Query> queries;
          queries.push_back({"SELECT pg_sleep(1)", {}});
          co_await pool.pipeline(std::move(queries));
          long_done = true;
        },
        asio::detached);
    co_await sleep_for(100ms);
    std::vector<pg::Query> queries;
    queries.push_back({"SELECT 1", {}});
    co_await pool.pipeline(std::move(queries));
    EXPECT_FALSE(long_done) << "the quick read waited for the long one";
    while (!long_done) co_await sleep_for(10ms);
  });
}

// Readers hold at most their share of the connections; the rest stay for urgent borrowers,
// and a reader waiting at its share gets the next connection a reader gives back.
TEST_F(PoolTest, ReadersLeaveTheReservedConnectionsToUrgentBorrowers) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    pg::PoolSettings s;
    s.max_connections = 3;
    s.reserved_for_urgent = 1;
    s.acquire_timeout = 2s;
    auto pool = co_await pg::Pool::create(ex, params(), s);
    auto r1 = co_await pool.acquire();
    auto r2 = co_await pool.acquire(pg::Priority::reader);
    const int r1_pid = co_await backend_pid(r1);

    std::atomic<int> got_pid{0};
    acquire_in_background(ex, pool, got_pid);
    co_await sleep_for(100ms);
    EXPECT_EQ(got_pid, 0) << "a reader took a reserved connection";
    EXPECT_EQ(pool.size(), 2u);

    {
      auto urgent = co_await pool.acquire(pg::Priority::urgent);  // at once, though a reader waits
      EXPECT_EQ(pool.size(), 3u);
    }
    co_await sleep_for(50ms);
    EXPECT_EQ(got_pid, 0) << "a reader took the urgent borrower's returned connection";
    EXPECT_EQ(pool.idle(), 1u);

    r1.release();
    for (int i = 0; i < 200 && got_pid == 0; ++i) co_await sleep_for(5ms);
    EXPECT_EQ(got_pid, r1_pid);

    // A reader whose connection died gives its share back with it.
    run("SELECT pg_terminate_backend(" + std::to_string(co_await backend_pid(r2)) + ")");
    try {
      co_await r2.query("SELECT 1");
    } catch (const pg::Error&) {
    }
    r2.release();
    auto again1 = co_await pool.acquire();
    auto again2 = co_await pool.acquire();
    try {
      co_await pool.acquire();
      ADD_FAILURE() << "a third reader got a connection";
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.kind(), Kind::timeout) << e.what();
    }
    auto urgent = co_await pool.acquire(pg::Priority::urgent);
    EXPECT_EQ((co_await urgent.query("SELECT 1")).rows(), 1);
  });
}

// A released connection goes to waiting urgent borrowers before readers that waited longer;
// within each class, in the order they came.
TEST_F(PoolTest, AWaitingUrgentBorrowerIsServedBeforeEarlierReaders) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = co_await one_connection_pool(ex, params());
    auto held = co_await pool.acquire();
    std::mutex mu;
    std::vector<std::string> served;
    std::atomic<int> done{0};
    const std::pair<const char*, pg::Priority> borrowers[] = {
        {"reader1", pg::Priority::reader}, {"reader2", pg::Priority::reader}, {"urgent1", pg::Priority::urgent},
        {"reader3", pg::Priority::reader}, {"urgent2", pg::Priority::urgent},
    };
    for (const auto& [name, priority] : borrowers) {
      asio::co_spawn(
          ex,
          [&, name = std::string(name), priority = priority]() -> asio::awaitable<void> {
            auto conn = co_await pool.acquire(priority);
            co_await conn.query("SELECT 1");
            {
              std::lock_guard lock(mu);
              served.push_back(name);
            }
            ++done;
          },
          asio::detached);
      co_await sleep_for(20ms);
    }
    held.release();
    for (int i = 0; i < 400 && done < 5; ++i) co_await sleep_for(5ms);
    EXPECT_EQ(served, (std::vector<std::string>{"urgent1", "urgent2", "reader1", "reader2", "reader3"}));
  });
}

}  // namespace

// Two threads, each running an io_context of its own, as the server's runtime has them.
class TwoContexts {
 public:
  TwoContexts() {
    for (auto& c : ctx_) guards_.emplace_back(c.get_executor());
    for (auto& c : ctx_) threads_.emplace_back([&c] { c.run(); });
  }
  ~TwoContexts() {
    guards_.clear();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& operator[](int i) { return ctx_[i]; }

 private:
  asio::io_context ctx_[2]{asio::io_context(1), asio::io_context(1)};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Runs `body` on `ctx` and waits for it.
template <class T>
T run_on(asio::io_context& ctx, asio::awaitable<T> body) {
  auto wrapped = [](asio::awaitable<T> b) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(b); };
  return *asio::co_spawn(ctx, wrapped(std::move(body)), asio::use_future).get();
}

TEST_F(PoolTest, AConnectionWaitsOnItsBorrowersThreadAndWaitersThereAreServedFirstAFewTimes) {
  TwoContexts ctx;
  auto pool = run_on(ctx[0], one_connection_pool(ctx[0].get_executor(), params()));
  auto held = std::make_shared<pg::PooledConnection>(run_on(ctx[0], pool.acquire()));

  // One waiter on the other thread, then six on the connection's own thread.
  std::mutex mu;
  std::vector<std::string> served;
  std::atomic<int> done{0}, wrong_thread{0};
  auto borrower = [&](int context, std::string name) -> asio::awaitable<void> {
    auto conn = co_await pool.acquire();
    auto r = co_await conn.query("SELECT $1::text", name);
    if (!ctx[context].get_executor().running_in_this_thread()) ++wrong_thread;
    {
      std::lock_guard lock(mu);
      served.push_back(r.get<std::string>(0, 0));
    }
    ++done;
  };
  asio::co_spawn(ctx[1], borrower(1, "other"), asio::detached);
  std::this_thread::sleep_for(50ms);
  for (int i = 1; i <= 6; ++i) {
    asio::co_spawn(ctx[0], borrower(0, "own" + std::to_string(i)), asio::detached);
    std::this_thread::sleep_for(20ms);
  }
  asio::post(ctx[0], [held] { held->release(); });
  for (int i = 0; i < 1000 && done < 7; ++i) std::this_thread::sleep_for(5ms);

  EXPECT_EQ(wrong_thread, 0);
  // The earliest waiter is passed over four times, no more.
  EXPECT_EQ(served, (std::vector<std::string>{"own1", "own2", "own3", "own4", "other", "own5", "own6"}));
}

// Among urgent borrowers the same bound holds; readers waiting meanwhile are not served
// before them, and being passed by urgent borrowers does not count against the bound.
TEST_F(PoolTest, UrgentWaitersKeepTheirOwnBoundAndReadersWaitBehindThem) {
  TwoContexts ctx;
  auto pool = run_on(ctx[0], one_connection_pool(ctx[0].get_executor(), params()));
  auto held = std::make_shared<pg::PooledConnection>(run_on(ctx[0], pool.acquire()));

  std::mutex mu;
  std::vector<std::string> served;
  std::atomic<int> done{0};
  auto borrower = [&](pg::Priority priority, std::string name) -> asio::awaitable<void> {
    auto conn = co_await pool.acquire(priority);
    auto r = co_await conn.query("SELECT $1::text", name);
    {
      std::lock_guard lock(mu);
      served.push_back(r.get<std::string>(0, 0));
    }
    ++done;
  };
  asio::co_spawn(ctx[0], borrower(pg::Priority::reader, "reader"), asio::detached);
  std::this_thread::sleep_for(50ms);
  asio::co_spawn(ctx[1], borrower(pg::Priority::urgent, "other"), asio::detached);
  std::this_thread::sleep_for(50ms);
  for (int i = 1; i <= 6; ++i) {
    asio::co_spawn(ctx[0], borrower(pg::Priority::urgent, "own" + std::to_string(i)), asio::detached);
    std::this_thread::sleep_for(20ms);
  }
  asio::post(ctx[0], [held] { held->release(); });
  for (int i = 0; i < 1000 && done < 8; ++i) std::this_thread::sleep_for(5ms);

  EXPECT_EQ(served, (std::vector<std::string>{"own1", "own2", "own3", "own4", "other", "own5", "own6", "reader"}));
}

// While the pool has no connection to lend, a thread's readers go behind the reads in flight
// on its own connections rather than wait, and get their own answers; but a thread that holds
// more than its share takes no more of them while another thread's reader waits, so its
// connections go back to the pool and that reader is served.
TEST_F(PoolTest, ReadersJoinTheirThreadsBusyConnectionsRatherThanWaitButLeaveOthersTheirShare) {
  TwoContexts ctx;
  pg::PoolSettings s;
  s.max_connections = 2;
  s.acquire_timeout = 5s;
  auto pool = run_on(ctx[0], pg::Pool::create(ctx[0].get_executor(), params(), s));

  // Eight readers on the first thread, one after another for two seconds: each waits 10 ms
  // on the server, so they always fill both connections.
  std::atomic<int> answered{0}, wrong{0}, failed{0}, loops_done{0};
  const auto until = std::chrono::steady_clock::now() + 2s;
  auto reader = [&](int n) -> asio::awaitable<void> {
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      const std::string tag = std::to_string(n) + "." + std::to_string(i);
      pg::Params params;
      params.add_text(tag);
      std::vector<pg::Query> queries;
      queries.push_back({"SELECT $1::text FROM pg_sleep(0.01)", std::move(params)});
      try {
        auto results = co_await pool.pipeline(std::move(queries));
        const auto* r = std::get_if<pg::Result>(&results.at(0));
        if (!r || r->get<std::string>(0, 0) != tag) ++wrong;
        ++answered;
      } catch (const pg::Error&) {
        ++failed;
      }
    }
    ++loops_done;
  };
  for (int n = 0; n < 8; ++n) asio::co_spawn(ctx[0], reader(n), asio::detached);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pool.size(), 2u);

  // A reader on the other thread is served long before the first thread's readers stop.
  const auto asked = std::chrono::steady_clock::now();
  auto other = run_on(ctx[1], [&]() -> asio::awaitable<std::string> {
    std::vector<pg::Query> queries;
    queries.push_back({"SELECT 'other'::text", {}});
    auto results = co_await pool.pipeline(std::move(queries));
    co_return std::get<pg::Result>(results.at(0)).get<std::string>(0, 0);
  }());
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(other, "other");
  EXPECT_LT(waited, 1s) << "the other thread's reader waited for the first thread's readers to stop";

  for (int i = 0; i < 1000 && loops_done < 8; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(loops_done, 8);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(pool.size(), 2u);
}
