// Prepared statements' names on plain connections and behind pgbouncer: in transaction mode,
// where the statements of one connection of ours land on whichever server connection is free,
// and in session mode.
#include "pg_test_util.hpp"
#include "testsupport/pg_bouncer.hpp"
#include "testsupport/pg_cluster.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using pgtest::run_async;
using Outcome = std::variant<pg::Result, pg::Error>;

// Distinct texts of one shape, each answering its own number: a statement run under another's
// name answers with the other's number.
std::string read_text(int k) { return "SELECT " + std::to_string(k) + " AS which, $1::bigint AS v"; }
std::string insert_text(int k) {
  return "INSERT INTO marks (id, which) VALUES ($1::bigint, " + std::to_string(k) + ")";
}
constexpr int texts = 8;

pg::Query query_of(std::string sql, std::int64_t arg) {
  pg::Query q{std::move(sql), {}};
  q.params.add(arg);
  return q;
}

// The number and the value a read_text statement answered; throws its failure.
std::pair<int, std::int64_t> answer(const Outcome& o) {
  if (const auto* e = std::get_if<pg::Error>(&o)) throw *e;
  const auto& r = std::get<pg::Result>(o);
  return {r.get<std::int32_t>(0, 0), r.get<std::int64_t>(0, 1)};
}

// The statements prepared on a connection's server session: name -> text.
const char* const prepared_sql = "SELECT name, statement FROM pg_prepared_statements WHERE NOT from_sql";
asio::awaitable<std::map<std::string, std::string>> prepared_on(pg::Connection& c) {
  std::map<std::string, std::string> out;
  const pg::Result r = co_await c.execute(prepared_sql);  // unprepared, so that it adds no name
  for (int i = 0; i < r.rows(); ++i) out[r.get<std::string>(i, 0)] = r.get<std::string>(i, 1);
  co_return out;
}

// Each name stands for one text on every session, and each text for one name, derived from it:
// a second name for a text (one that two readers of a connection prepared at once) is the first
// with a suffix.
void expect_same_names(const std::vector<std::map<std::string, std::string>>& sessions) {
  std::map<std::string, std::string> text_of, name_of;
  for (const auto& session : sessions)
    for (const auto& [name, text] : session) {
      auto [t, fresh_name] = text_of.emplace(name, text);
      EXPECT_EQ(t->second, text) << "the name " << name << " means two texts";
      const std::string base = name.substr(0, name.find('_'));
      auto [n, fresh_text] = name_of.emplace(text, base);
      EXPECT_EQ(n->second, base) << "the text " << text << " has two names";
    }
}

class StatementNamesTest : public testsupport::PgTest {};

// Two connections meet the same texts in opposite orders: each text is prepared under one
// name on both, and distinct texts under distinct names.
TEST_F(StatementNamesTest, ATextHasOneNameOnEveryConnection) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = co_await pg::Connection::connect(ex, params());
    auto b = co_await pg::Connection::connect(ex, params());
    for (int k = 0; k < texts; ++k) {
      co_await a->query(read_text(k), std::int64_t{k});
      co_await b->query(read_text(texts - 1 - k), std::int64_t{k});
    }
    // Through a pipeline as well, a text used twice in it.
    std::vector<pg::Query> qs;
    for (int k : {100, 101, 100}) qs.push_back(query_of(read_text(k), k));
    co_await a->pipeline(qs);
    std::reverse(qs.begin(), qs.end());
    co_await b->pipeline(qs);
    const auto on_a = co_await prepared_on(*a);
    const auto on_b = co_await prepared_on(*b);
    EXPECT_EQ(on_a, on_b);
    EXPECT_EQ(on_a.size(), static_cast<std::size_t>(texts + 2));
    expect_same_names({on_a, on_b});
  });
}

// A name already prepared with its text on the server session, by someone this connection
// does not know of, counts as prepared: the statement runs, alone, in a pipeline and in a
// shared pipeline; inside a transaction it fails.
TEST_F(StatementNamesTest, ANameFoundPreparedWithItsTextRuns) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto other = co_await pg::Connection::connect(ex, params());
    for (int k = 0; k < 3; ++k) co_await other->query(read_text(k), std::int64_t{0});
    const auto names = co_await prepared_on(*other);
    auto c = co_await pg::Connection::connect(ex, params());
    // The other connection's statements, prepared on this session from SQL under the same
    // names, as a server connection behind a pooler holds those of the clients before.
    for (const auto& [name, text] : names) co_await c->execute("PREPARE " + name + " AS " + text);
    EXPECT_EQ((co_await c->query(read_text(0), std::int64_t{7})).get<std::int64_t>(0, 1), 7);
    std::vector<pg::Query> qs;
    qs.push_back(query_of(read_text(1), 8));
    qs.push_back(query_of(read_text(5), 9));
    auto out = co_await c->pipeline(qs);
    EXPECT_EQ(answer(out[0]), std::pair(1, std::int64_t{8}));
    EXPECT_EQ(answer(out[1]), std::pair(5, std::int64_t{9}));
    // A shared pipeline is sent again, the name now known as prepared.
    qs.clear();
    qs.push_back(query_of(read_text(2), 10));
    EXPECT_FALSE(co_await c->shared_pipeline(qs));
    auto again = co_await c->shared_pipeline(qs);
    EXPECT_TRUE(again && answer((*again)[0]) == std::pair(2, std::int64_t{10}));
    // Inside a transaction the failed prepare has aborted it: the statement fails.
    auto d = co_await pg::Connection::connect(ex, params());
    for (const auto& [name, text] : names) co_await d->execute("PREPARE " + name + " AS " + text);
    co_await d->execute("BEGIN");
    EXPECT_THROW(co_await d->query(read_text(0), std::int64_t{1}), pg::Error);
    co_await d->execute("ROLLBACK");
    EXPECT_EQ((co_await d->query(read_text(0), std::int64_t{3})).get<std::int64_t>(0, 1), 3);
  });
}

// What the requests got: their own statement's answer, a failure, or another statement's
// answer (never).
struct Tally {
  int own = 0;
  int wrong = 0;
  std::map<std::string, int> failed;  // by SQLSTATE (or the kind, without one)

  void fail(const pg::Error& e) {
    ++failed[e.sqlstate().empty() ? "kind " + std::to_string(static_cast<int>(e.kind())) : e.sqlstate()];
  }
  void read(const Outcome& o, int k, std::int64_t v) {
    if (const auto* e = std::get_if<pg::Error>(&o))
      fail(*e);
    else if (const auto& r = std::get<pg::Result>(o);
             r.rows() == 1 && r.get<std::int32_t>(0, 0) == k && r.get<std::int64_t>(0, 1) == v)
      ++own;
    else
      ++wrong;
  }
  int failures() const {
    int n = 0;
    for (const auto& [state, count] : failed) n += count;
    return n;
  }
};

class PoolerTest : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    run("CREATE TABLE marks (id bigint PRIMARY KEY, which int NOT NULL)");
  }

  static constexpr int pool_connections = 8;

  // Many requests at once from a pool of ours on `params`, each worker meeting the texts in an
  // order of its own: reads alone, reads in shared pipelines, and transactions that insert and
  // read. Then `then` runs, the pool still open.
  template <class Then>
  void load(const pg::ConnectParams& params, Then then) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      pg::PoolSettings settings;
      settings.max_connections = pool_connections;
      settings.reserved_for_urgent = 2;
      settings.acquire_timeout = std::chrono::seconds(20);
      settings.answer_timeout = std::chrono::seconds(3);
      settings.check_timeout = std::chrono::seconds(1);
      auto pool = co_await pg::Pool::create(ex, params, settings);
      constexpr int workers = 24, rounds = 12;
      int done = 0;
      for (int w = 0; w < workers; ++w) asio::co_spawn(ex, work(pool, w, rounds, done), asio::detached);
      while (done < workers) co_await pgtest::sleep_for(std::chrono::milliseconds(10));
      co_await then(ex);
    });
    std::cout << "reads " << reads_.own << " own, " << reads_.failures() << " failed, " << reads_.wrong
              << " another's; transactions " << writes_.own << " committed, " << writes_.failures() << " failed\n";
    for (const auto& [state, n] : reads_.failed) std::cout << "  read failure " << state << " x" << n << "\n";
    for (const auto& [state, n] : writes_.failed) std::cout << "  transaction failure " << state << " x" << n << "\n";
  }

  asio::awaitable<void> work(const pg::Pool& pool, int w, int rounds, int& done) {
    std::mt19937 rng(static_cast<unsigned>(w));
    std::vector<int> order(texts);
    for (int k = 0; k < texts; ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), rng);
    for (int round = 0; round < rounds; ++round) {
      const int k = order[round % texts], j = order[(round + 3) % texts];
      const std::int64_t v = w * 1000 + round;
      const int kind = (w + round) % 3;
      try {
        if (kind == 0) {
          std::vector<pg::Query> qs;
          qs.push_back(query_of(read_text(k), v));
          qs.push_back(query_of(read_text(j), v + 1));
          auto out = co_await pool.pipeline(std::move(qs));
          reads_.read(out[0], k, v);
          reads_.read(out[1], j, v + 1);
        } else if (kind == 1) {
          auto conn = co_await pool.acquire();
          pg::Params p;
          p.add(v);
          reads_.read(co_await conn.query_params(read_text(k), std::move(p)), k, v);
        } else {
          auto conn = co_await pool.acquire(pg::Priority::urgent);
          auto [tx, inserted] = co_await pg::Transaction::begin_with(*conn, query_of(insert_text(k), v));
          std::vector<pg::Query> qs;
          qs.push_back(query_of(read_text(j), v));
          auto out = co_await tx.commit_after(std::move(qs));
          reads_.read(out[0], j, v);
          // A failed statement rolled the transaction back.
          if (const auto* e = std::get_if<pg::Error>(&inserted)) throw *e;
          if (const auto* e = std::get_if<pg::Error>(&out[0])) throw *e;
          committed_[v] = k;
          ++writes_.own;
        }
      } catch (const pg::Error& e) {
        // A failed transaction stored nothing, unless its COMMIT was cut off.
        if (kind == 2 && e.kind() == pg::Error::Kind::query) not_committed_.insert(v);
        (kind == 2 ? writes_ : reads_).fail(e);
      }
    }
    ++done;
  }

  // What a committed transaction wrote is stored, as its own text wrote it, and a failed one
  // stored nothing.
  void expect_stored_as_committed() {
    std::map<std::int64_t, int> stored;
    for (const auto& row : run("SELECT id, which FROM marks")) stored[std::stoll(*row[0])] = std::stoi(*row[1]);
    for (const auto& [id, k] : committed_) EXPECT_EQ(stored.count(id) ? stored[id] : -1, k) << "committed row " << id;
    for (std::int64_t id : not_committed_)
      EXPECT_EQ(stored.count(id), 0u) << "row " << id << " of a failed transaction";
  }

  Tally reads_, writes_;
  std::map<std::int64_t, int> committed_;  // id -> the number of the text that inserted it
  std::set<std::int64_t> not_committed_;
};

// Behind transaction mode, with fewer server connections than ours: each request gets its own
// statement's answer or fails as a database failure does, and every server connection holds
// each statement under the same name.
TEST_F(PoolerTest, BehindTransactionModeRequestsRunTheirOwnStatementOrFail) {
  constexpr int server_connections = 3;
  testsupport::PgBouncer bouncer(cluster(), {"transaction", server_connections});
  std::vector<std::map<std::string, std::string>> sessions;
  load(bouncer.params(database()), [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Every server connection, each held by a transaction of ours at once.
    std::vector<std::unique_ptr<pg::Connection>> held;
    std::set<std::int32_t> backends;
    for (int i = 0; i < server_connections; ++i) {
      held.push_back(co_await pg::Connection::connect(ex, bouncer.params(database())));
      held.back()->set_answer_timeout(std::chrono::seconds(5));
      co_await held.back()->execute("BEGIN");
      backends.insert((co_await held.back()->execute("SELECT pg_backend_pid()")).get<std::int32_t>(0, 0));
      sessions.push_back(co_await prepared_on(*held.back()));
    }
    EXPECT_EQ(backends.size(), static_cast<std::size_t>(server_connections));
  });
  EXPECT_EQ(reads_.wrong, 0);
  EXPECT_GT(reads_.own, 0);
  EXPECT_GT(writes_.own, 0);
  expect_stored_as_committed();
  expect_same_names(sessions);
}

// Behind session mode, each connection of ours its own server connection: every request runs.
TEST_F(PoolerTest, BehindSessionModeEveryRequestRuns) {
  testsupport::PgBouncer bouncer(cluster(), {"session", pool_connections});
  load(bouncer.params(database()), [](asio::any_io_executor) -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(reads_.wrong, 0);
  EXPECT_EQ(reads_.failures(), 0);
  EXPECT_EQ(writes_.failures(), 0);
  EXPECT_EQ(committed_.size(), static_cast<std::size_t>(writes_.own));
  expect_stored_as_committed();
}

}  // namespace
