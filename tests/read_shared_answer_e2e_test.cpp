// Answers of the laps page, of one event with its laps, of the drivers and of one driver that
// share a read of the same query under way (api/read/shared_answer.hpp), and laps pages that
// share their listing's count (api/read/paging.hpp), through the real server and curl.

#include "read_e2e.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace read_e2e;

// A server on a database of its own, with a race begun and a first lap of drivers 21 and 22;
// the database's statements are logged as they run (see logged_runs).
class SharedReadsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& cluster = testsupport::PgCluster::instance();
    database = cluster.create_database();
    cluster.run("postgres", "ALTER DATABASE " + database + " SET log_statement = 'all'");
    server = start_server(database);
    ASSERT_TRUE(start_race()) << server->stderr_text();
    for (int driver : {21, 22}) ASSERT_EQ(post_first_lap(driver, 3000), 200) << server->stderr_text();
  }

  std::string database;
  std::unique_ptr<testsupport::ServerProcess> server;
};

// Answers of the laps page, the event with its laps and the drivers that begin while a read
// of the same query is under way share it: held up by locks, five answers to each of four
// queries keep at most five connections waiting, one for each query's read and one for the
// count that the two laps pages share (reads on one thread may also go out on one connection,
// one behind the other). Each gets what a request of its own gets, and when
// the shared read fails, each fails as its own read would (one line each on standard error).
TEST_F(SharedReadsLive, AnswersToOneQueryShareAReadUnderWay) {
  auto& cluster = testsupport::PgCluster::instance();
  const std::vector<std::string> targets = {"/api/v2/laps?event=1900000001000&limit=100",
                                            "/api/v2/laps?event=1900000001000&limit=1", "/api/v3/event?id=1900000001000",
                                            "/api/v2/drivers"};
  std::vector<HttpAnswer> alone;
  for (const std::string& t : targets) alone.push_back(http_request(t));
  for (const HttpAnswer& a : alone) ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(alone[0].body, alone[1].body);

  constexpr int each = 5;
  auto while_locked = [&](const std::string& then_sql) {
    cluster.run(database, "BEGIN; LOCK TABLE laps, events, drivers IN ACCESS EXCLUSIVE MODE");
    std::vector<HttpAnswer> got(targets.size() * each);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] { got[i] = http_request(targets[i % targets.size()]); });
    EXPECT_LE(backends_waiting_on_a_lock(database), static_cast<int>(targets.size()) + 1);
    cluster.run(database, then_sql);
    for (auto& t : threads) t.join();
    return got;
  };

  const std::vector<HttpAnswer> shared = while_locked("COMMIT");
  for (std::size_t i = 0; i < shared.size(); ++i) {
    EXPECT_EQ(shared[i].status, 200) << i;
    EXPECT_EQ(shared[i].body, alone[i % targets.size()].body) << i;
    EXPECT_EQ(shared[i].find_header("content-type"), alone[i % targets.size()].find_header("content-type")) << i;
  }

  // The laps' reads fail; the drivers' does not.
  const std::size_t err_before = server->stderr_text().size();
  const std::vector<HttpAnswer> failed = while_locked("ALTER TABLE laps RENAME COLUMN total_time TO away; COMMIT");
  for (std::size_t i = 0; i < failed.size(); ++i)
    EXPECT_EQ(failed[i].status, i % targets.size() == 3 ? 200 : 0) << i << failed[i].body;
  const std::string failure = "DB Query should not fail: Execution Error: ERROR:  column \"total_time\" does not exist";
  auto failures = [&] {
    int n = 0;
    const std::string err = server->stderr_text().substr(err_before);
    for (std::size_t at = err.find(failure); at != std::string::npos; at = err.find(failure, at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 200 && failures() < 3 * each; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(failures(), 3 * each) << server->stderr_text().substr(err_before);

  cluster.run(database, "ALTER TABLE laps RENAME COLUMN away TO total_time");
  for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(http_request(targets[i]).body, alone[i].body) << i;
  EXPECT_EQ(server->wait_exit(std::chrono::milliseconds(0)), std::nullopt);
}

// The statements run whose text holds each of `texts`, from the cluster's log from byte `from`
// on (statements are logged as they run once log_statement is set for their database).
int logged_runs(std::size_t from, std::initializer_list<std::string_view> texts) {
  std::ifstream log(testsupport::PgCluster::instance().log_file());
  log.seekg(static_cast<std::streamoff>(from));
  int n = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find("LOG:  execute ") != std::string::npos &&
        std::all_of(texts.begin(), texts.end(), [&](std::string_view t) { return line.find(t) != std::string::npos; }))
      ++n;
  return n;
}

std::size_t log_size() { return std::filesystem::file_size(testsupport::PgCluster::instance().log_file()); }

// Five answers to each of `targets`, asked for at once while `table` is locked, checked to be
// those of `alone` (one answer to each, asked for alone); the lock goes once every request
// has begun.
void expect_shared_while_locked(const std::string& database, const std::string& table,
                                const std::vector<std::string>& targets, const std::vector<HttpAnswer>& alone) {
  auto& cluster = testsupport::PgCluster::instance();
  cluster.run(database, "BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
  std::vector<HttpAnswer> got(targets.size() * 5);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = http_request(targets[i % targets.size()]); });
  backends_waiting_on_a_lock(database);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  cluster.run(database, "COMMIT");
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].status, alone[i % targets.size()].status) << i;
    EXPECT_EQ(got[i].body, alone[i % targets.size()].body) << i;
  }
}

// Pages of one listing asked for while its count is being read share that count, whichever
// page and size they ask for; another listing counts on its own. Held up by a lock, five
// answers to each of two pages of an event's laps and to one page of a driver's run three
// page reads and two counts.
TEST_F(SharedReadsLive, PagesOfOneListingShareItsCountUnderWay) {

  const std::vector<std::string> targets = {"/api/v2/laps?event=1900000001000&limit=100",
                                            "/api/v2/laps?event=1900000001000&limit=1&page=1",
                                            "/api/v2/laps?event=1900000001000&driver=21&limit=1"};
  std::vector<HttpAnswer> alone;
  for (const std::string& t : targets) alone.push_back(http_request(t));
  for (const HttpAnswer& a : alone) ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(alone[0].body, alone[1].body);

  const std::size_t from = log_size();
  expect_shared_while_locked(database, "laps", targets, alone);
  EXPECT_EQ(logged_runs(from, {"LIMIT"}), 3);
  EXPECT_EQ(logged_runs(from, {"COUNT(*)"}), 2);
}

// Answers of one driver by id that begin while a read of that driver is under way share it:
// held up by a lock, five answers to each of two drivers and to one that does not exist read
// the drivers three times, and each gets what a request of its own gets, a 404 included.
TEST_F(SharedReadsLive, AnswersForOneDriverShareAReadUnderWay) {

  const std::vector<std::string> targets = {"/api/v2/driver/by-id/21", "/api/v2/driver/by-id/22",
                                            "/api/v2/driver/by-id/99"};
  std::vector<HttpAnswer> alone;
  for (const std::string& t : targets) alone.push_back(http_request(t));
  EXPECT_EQ(alone[0].status, 200);
  EXPECT_EQ(alone[1].status, 200);
  EXPECT_EQ(alone[2].status, 404);
  EXPECT_NE(alone[0].body, alone[1].body);

  const std::size_t from = log_size();
  expect_shared_while_locked(database, "drivers", targets, alone);
  EXPECT_EQ(logged_runs(from, {"FROM \"drivers\"", "LIMIT"}), 3);
}

}  // namespace
