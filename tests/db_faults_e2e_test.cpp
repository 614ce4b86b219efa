// What real database faults do to a race, each reproduced against the real server and
// cluster: a COMMIT whose answer is lost, a restart after an event ended, a spell in which
// the database refuses writes, and a database that stops answering.

#include "intake_e2e.hpp"

#include <signal.h>

#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace intake_e2e;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t E = 1767274245123;

class DbFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testsupport::PgCluster::instance().create_database();
    server_.emplace(db_);
  }

  void TearDown() override {
    // Settings of the whole cluster go back for the next test.
    cluster().run("postgres", "ALTER SYSTEM RESET synchronous_standby_names");
    cluster().run("postgres", "SELECT pg_reload_conf()");
  }

  static testsupport::PgCluster& cluster() { return testsupport::PgCluster::instance(); }

  // Track 1 active, event E open.
  void open_event(HttpClient& client) { open_race(client, E); }

  std::vector<std::string> query(const std::string& sql) { return rows(db_, sql); }

  // The pids of the server's sessions on its database.
  std::vector<std::string> server_backends() {
    return query("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()");
  }

  // Waits until a session of the database waits on `event` and returns its pid.
  std::string session_waiting_on(const std::string& event) {
    for (int i = 0; i < 200; ++i) {
      auto pids = query("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event = '" +
                        event + "'");
      if (!pids.empty()) return pids.front();
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  // The COMMIT of lap 2 waits for a synchronous standby that does not exist, so it is
  // written locally and then held, as when a standby is lost.
  void hold_commit_of_lap_2() {
    query(
        "CREATE FUNCTION hold_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.lap = 2 THEN PERFORM set_config('synchronous_commit', 'on', true); END IF; RETURN NEW; END $$; "
        "CREATE TRIGGER hold_commit AFTER INSERT ON laps FOR EACH ROW EXECUTE FUNCTION hold_commit()");
    cluster().run("postgres", "ALTER SYSTEM SET synchronous_standby_names = 'ghost'");
    cluster().run("postgres", "SELECT pg_reload_conf()");
    std::this_thread::sleep_for(300ms);  // the reload reaches every session
  }

  // What a lap 2 of Ann at 61000 after her lap 1 at 62000 announces.
  static std::vector<Received> lap_2_announced() {
    return {{0, "new_lap", lap_row(E, 2, 7, "[61000]", 61000)},
            {0, "track_best", track_best(1, 0, E, 2, 7, 61000)},
            {0, "event_best", event_best(E, 0, 2, 7, 61000)},
            {0, "driver_best_event", driver_best(1, 0, 7, E, 2, 61000)}};
  }

  static std::size_t live_laps(HttpClient& client, int lap) {
    const auto tv = boost::json::parse(client.get("/api/v2/tv_data").body);
    std::size_t n = 0;
    for (const auto& l : tv.at("laps").as_array()) n += l.at("lap").as_int64() == lap;
    return n;
  }

  std::string db_;
  std::optional<Server> server_;
};

// The backend is terminated while its COMMIT waits: the commit has landed, the answer is
// lost. The server looks on another connection, finds the lap and goes on as committed.
TEST_F(DbFaults, ACommitWhoseAnswerIsLostIsSettledAtOnce) {
  HttpClient client;
  open_event(client);
  Listener listener(1);
  ASSERT_EQ(client.post(lap_body(1, ann, car_a, 62000)).status, 200);
  ASSERT_EQ(listener.take(5).size(), 5u);  // added_driver, new_lap, three records
  hold_commit_of_lap_2();

  auto posted = std::async(std::launch::async, [] { return HttpClient().post(lap_body(2, ann, car_a, 61000)); });
  const std::string pid = session_waiting_on("SyncRep");
  ASSERT_FALSE(pid.empty()) << server_->stderr_text();
  query("SELECT pg_terminate_backend(" + pid + ")");
  const Answer a = posted.get();
  ASSERT_TRUE(a.answered) << server_->stderr_text();
  EXPECT_EQ(a.status, 200) << a.body;

  EXPECT_EQ(listener.take(4), lap_2_announced());
  EXPECT_EQ(query("SELECT lap FROM laps ORDER BY lap"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(live_laps(client, 2), 1u);

  // The client's retry finds it stored and live: nothing more is announced.
  const Answer again = client.post(lap_body(2, ann, car_a, 61000));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "Lap already stored");
  EXPECT_EQ(listener.take(1, 300ms), std::vector<Received>{});
  EXPECT_EQ(live_laps(client, 2), 1u);
}

// The database goes down while the COMMIT waits: whether the lap is stored cannot be told,
// so the request fails. Its retry, once the database is back, finds the lap stored but never
// announced, and completes it once.
TEST_F(DbFaults, ACommitThatCannotBeSettledIsCompletedByTheRetry) {
  HttpClient client;
  open_event(client);
  Listener listener(1);
  ASSERT_EQ(client.post(lap_body(1, ann, car_a, 62000)).status, 200);
  ASSERT_EQ(listener.take(5).size(), 5u);
  hold_commit_of_lap_2();

  auto posted = std::async(std::launch::async, [] { return HttpClient().post(lap_body(2, ann, car_a, 61000)); });
  ASSERT_FALSE(session_waiting_on("SyncRep").empty()) << server_->stderr_text();
  cluster().stop();
  const Answer a = posted.get();
  cluster().start();
  EXPECT_FALSE(a.answered) << a.status << " " << a.body;
  EXPECT_EQ(query("SELECT lap FROM laps ORDER BY lap"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(listener.take(1, 300ms), std::vector<Received>{});
  EXPECT_EQ(live_laps(client, 2), 0u);

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const Answer retried = client.post(lap_body(2, ann, car_a, 61000));
    ASSERT_TRUE(retried.answered) << server_->stderr_text();
    EXPECT_EQ(retried.status, 409);
    EXPECT_EQ(retried.body, "Lap already stored");
    EXPECT_EQ(listener.take(attempt == 0 ? 4 : 1, attempt == 0 ? 5s : 300ms),
              attempt == 0 ? lap_2_announced() : std::vector<Received>{});
    EXPECT_EQ(live_laps(client, 2), 1u);
  }
  // A lap that is live already, as after start-up, answers 409 alone.
  const Answer first = client.post(lap_body(1, ann, car_a, 62000));
  EXPECT_EQ(first.status, 409);
  EXPECT_EQ(listener.take(1, 300ms), std::vector<Received>{});
}

// An event that a status change ended stays ended across a restart; one that only started
// stays open.
TEST_F(DbFaults, ARestartKeepsTheEventAsItWas) {
  auto client = std::make_unique<HttpClient>();
  open_event(*client);
  ASSERT_EQ(client->post(lap_body(1, ann, car_a, 62000)).status, 200);
  ASSERT_EQ(client->post(envelope(E + 20, "event.change_status", R"({"old":"running"})")).status, 200);
  const std::string tv_before = client->get("/api/v2/tv_data").body;

  // A new server, and a new client: the old one's connection went with the old server.
  auto restart = [&] {
    server_.reset();
    server_.emplace(db_);
    client = std::make_unique<HttpClient>();
  };
  const std::vector<std::pair<std::string, std::string>> refused{
      {"lap", lap_body(2, ann, car_a, 61000)},
      {"status", envelope(E + 30, "event.change_status", R"({"new":"running","event_id":0})")}};
  auto expect_closed = [&](const std::string& phase) {
    for (const auto& [what, body] : refused) {
      const Answer a = client->post(body);
      EXPECT_EQ(a.status, 409) << phase << " " << what;
      EXPECT_EQ(a.body, "No event is open") << phase << " " << what;
    }
  };
  expect_closed("before the restart");
  restart();
  expect_closed("after the restart");
  EXPECT_EQ(boost::json::parse(client->get("/api/v2/tv_data").body), boost::json::parse(tv_before));
  EXPECT_EQ(query("SELECT count(*) FROM laps"), std::vector<std::string>{"1"});
  EXPECT_EQ(query("SELECT count(*) FROM event_state_history"), std::vector<std::string>{"1"});

  // The next start opens an event as usual, and after a restart it is still open.
  ASSERT_EQ(client
                ->post(envelope(3, "event.start",
                                R"({"type":"race","track":{"id":1,"name":"Ring"},"event_id":)" + num(E + 100) + "}"))
                .status,
            200);
  restart();
  EXPECT_EQ(client->post(lap_body(1, ann, car_a, 62000)).status, 200) << server_->stderr_text();
  EXPECT_EQ(query("SELECT event_id FROM laps ORDER BY event_id"), (std::vector<std::string>{num(E), num(E + 100)}));
}

// Sessions opened while the database refused writes (as a demoted primary does) keep
// refusing them after it takes writes again. Each that fails so is closed, and laps are
// stored again within seconds of the reset.
TEST_F(DbFaults, AReadOnlySpellHealsWithinSeconds) {
  HttpClient client;
  open_event(client);
  ASSERT_EQ(client.post(lap_body(1, ann, car_a, 62000)).status, 200);

  query("ALTER DATABASE " + db_ + " SET default_transaction_read_only = on");
  for (const auto& pid : server_backends()) query("SELECT pg_terminate_backend(" + pid + ")");
  for (int i = 0; i < 3; ++i) {
    // Reads open read-only sessions of their own; the lap fails on one.
    EXPECT_EQ(client.get("/api/v2/laps?event=" + num(E)).status, 200);
    EXPECT_FALSE(client.post(lap_body(2, ann, car_a, 61000)).answered);
  }
  EXPECT_NE(server_->stderr_text().find("read-only transaction"), std::string::npos) << server_->stderr_text();

  query("ALTER DATABASE " + db_ + " RESET default_transaction_read_only");
  const auto reset = Clock::now();
  int attempts = 0;
  Answer a;
  while (Clock::now() - reset < 10s) {
    ++attempts;
    a = client.post(lap_body(2, ann, car_a, 61000));
    if (a.answered) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(a.status, 200) << server_->stderr_text();
  EXPECT_LE(attempts, 10);  // at most one failure per pooled connection
  EXPECT_EQ(query("SELECT count(*) FROM laps"), std::vector<std::string>{"2"});
}

// A database that stops answering: a statement that gets no answer ends its request within
// the deadline, and frozen sessions are replaced by fresh ones while they stay frozen.
TEST_F(DbFaults, ASilentDatabaseEndsRequestsWithinTheDeadline) {
  HttpClient client;
  open_event(client);
  ASSERT_EQ(client.post(lap_body(1, ann, car_a, 62000)).status, 200);

  // The insert of lap 2 gets no answer.
  query(
      "CREATE FUNCTION stall() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.lap = 2 THEN PERFORM pg_sleep(300); END IF; RETURN NEW; END $$; "
      "CREATE TRIGGER stall BEFORE INSERT ON laps FOR EACH ROW EXECUTE FUNCTION stall()");
  auto start = Clock::now();
  EXPECT_FALSE(client.post(lap_body(2, ann, car_a, 61000)).answered);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 40s);
  const std::string err = server_->stderr_lines(2);
  EXPECT_NE(err.find("did not answer in time"), std::string::npos) << err;
  // The stalled session holds its transaction's locks until it ends.
  query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'PgSleep'");
  query("DROP TRIGGER stall ON laps");

  // Every session of the server freezes, as a host behind a partition would.
  EXPECT_EQ(client.get("/api/v2/laps?event=" + num(E)).status, 200);
  const std::vector<std::string> frozen = server_backends();
  ASSERT_FALSE(frozen.empty());
  for (const auto& pid : frozen) ::kill(std::stoi(pid), SIGSTOP);
  start = Clock::now();
  const Answer lap = client.post(lap_body(2, ann, car_a, 61000));
  const Answer read = client.get("/api/v2/laps?event=" + num(E));
  const auto both = Clock::now() - start;
  for (const auto& pid : frozen) ::kill(std::stoi(pid), SIGCONT);
  EXPECT_EQ(lap.status, 200) << server_->stderr_text();
  EXPECT_EQ(read.status, 200);
  EXPECT_LT(both, 35s);
  EXPECT_EQ(query("SELECT count(*) FROM laps"), std::vector<std::string>{"2"});
}

// Laps queued behind a database that went silent: each post ends within its deadline from its
// arrival (the posts behind the one in hand end with it, not one deadline after another), and
// once the database is back the next lap is stored at once. A post that ended unanswered was
// stored not at all or once: its retry is answered 200, or 409 "Lap already stored".
TEST_F(DbFaults, LapsQueuedBehindASilentDatabaseEndWithinTheirDeadline) {
  HttpClient client;
  open_event(client);
  ASSERT_EQ(client.post(lap_body(1, ann, car_a, 62000)).status, 200);

  struct Fault {
    const char* name;
    void (testsupport::PgCluster::*begin)();
    void (testsupport::PgCluster::*end)();
  };
  const Fault faults[] = {{"the cluster frozen", &testsupport::PgCluster::freeze, &testsupport::PgCluster::thaw},
                          {"TCP to it held back", &testsupport::PgCluster::drop_tcp,
                           &testsupport::PgCluster::restore_tcp}};
  constexpr int posts = 8;
  const auto driver = [](int i) { return R"({"id":)" + num(100 + i) + R"(,"name":"Driver )" + num(i) + R"("})"; };
  int round = 0;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    ++round;
    std::vector<std::string> bodies;
    for (int i = 0; i < posts; ++i) bodies.push_back(lap_body(round, driver(i), car_a, 60000 + i));

    (cluster().*fault.begin)();
    std::latch start(posts);
    std::vector<Clock::duration> took(posts);
    std::vector<std::thread> threads;
    for (int i = 0; i < posts; ++i)
      threads.emplace_back([&, i] {
        HttpClient own;
        start.arrive_and_wait();
        const auto sent = Clock::now();
        own.post(bodies[i]);
        took[i] = Clock::now() - sent;
      });
    for (auto& t : threads) t.join();
    (cluster().*fault.end)();
    for (int i = 0; i < posts; ++i)
      EXPECT_LT(took[i], 31s) << "post " << i << " took "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(took[i]).count() << " ms";

    HttpClient after;  // the server closed the idle connection of `client` meanwhile
    const auto back = Clock::now();
    EXPECT_EQ(after.post(lap_body(round + 1, ann, car_a, 61000 + round)).status, 200) << server_->stderr_text();
    EXPECT_LT(Clock::now() - back, 1s);
    for (int i = 0; i < posts; ++i) {
      const Answer retry = after.post(bodies[i]);
      EXPECT_TRUE(retry.status == 200 || (retry.status == 409 && retry.body == "Lap already stored"))
          << "post " << i << ": " << retry.status << " " << retry.body;
    }
    EXPECT_EQ(query("SELECT count(*) FROM laps WHERE lap = " + num(round) + " AND driver_id >= 100"),
              std::vector<std::string>{num(posts)});
  }
}

}  // namespace
