// Answers of the laps page, of one event with its laps, of the drivers and of one driver that
// share a read of the same query under way (api/read/since_intake.hpp), and laps pages that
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

  // Five answers to each of `targets`, asked for at once while `tables` are locked, and the
  // connections found waiting for the lock; it goes, with `then_sql`, once every request has
  // begun.
  struct Locked {
    std::vector<HttpAnswer> answers;
    int waiting = 0;
  };
  Locked while_locked(const std::string& tables, const std::vector<std::string>& targets,
                      const std::string& then_sql = "COMMIT") {
    auto& cluster = testsupport::PgCluster::instance();
    cluster.run(database, "BEGIN; LOCK TABLE " + tables + " IN ACCESS EXCLUSIVE MODE");
    Locked out;
    out.answers.resize(targets.size() * each);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < out.answers.size(); ++i)
      threads.emplace_back([&, i] { out.answers[i] = http_request(targets[i % targets.size()]); });
    out.waiting = backends_waiting_on_a_lock(database);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    cluster.run(database, then_sql);
    for (auto& t : threads) t.join();
    return out;
  }

  // Fewer than the answers after which the server begins a shared read again, so that the log
  // shows only the reads the answers themselves asked for.
  static constexpr int each = 5;
  std::string database;
  std::unique_ptr<testsupport::ServerProcess> server;
};

// One answer to each of `targets`, asked for alone.
std::vector<HttpAnswer> one_each(const std::vector<std::string>& targets) {
  std::vector<HttpAnswer> out;
  for (const std::string& t : targets) out.push_back(http_request(t));
  return out;
}

// Each of `got` (answers to targets in turn) is the answer to its target asked for alone.
void expect_as_alone(const std::vector<HttpAnswer>& got, const std::vector<HttpAnswer>& alone) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].status, alone[i % alone.size()].status) << i;
    EXPECT_EQ(got[i].body, alone[i % alone.size()].body) << i;
    EXPECT_EQ(got[i].find_header("content-type"), alone[i % alone.size()].find_header("content-type")) << i;
  }
}

// Answers of the laps page, the event with its laps and the drivers that begin while a read
// of the same query is under way share it: held up by locks, five answers to each of four
// queries keep at most five connections waiting, one for each query's read and one for the
// count that the two laps pages share (reads on one thread may also go out on one connection,
// one behind the other). Each gets what a request of its own gets, and when
// the shared read fails, each fails as its own read would (one line each on standard error).
TEST_F(SharedReadsLive, AnswersToOneQueryShareAReadUnderWay) {
  auto& cluster = testsupport::PgCluster::instance();
  const std::vector<std::string> targets = {"/api/v2/laps?event=1900000001000&limit=100",
                                            "/api/v2/laps?event=1900000001000&limit=1",
                                            "/api/v3/event?id=1900000001000", "/api/v2/drivers"};
  const std::vector<HttpAnswer> alone = one_each(targets);
  for (const HttpAnswer& a : alone) ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(alone[0].body, alone[1].body);

  const Locked shared = while_locked("laps, events, drivers", targets);
  EXPECT_LE(shared.waiting, static_cast<int>(targets.size()) + 1);
  expect_as_alone(shared.answers, alone);

  // The laps' reads fail; the drivers' does not.
  const std::size_t err_before = server->stderr_text().size();
  const Locked failed =
      while_locked("laps, events, drivers", targets, "ALTER TABLE laps RENAME COLUMN total_time TO away; COMMIT");
  EXPECT_LE(failed.waiting, static_cast<int>(targets.size()) + 1);
  for (std::size_t i = 0; i < failed.answers.size(); ++i)
    EXPECT_EQ(failed.answers[i].status, i % targets.size() == 3 ? 200 : 0) << i << failed.answers[i].body;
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

// Pages of one listing asked for while its count is being read share that count, whichever
// page and size they ask for; another listing counts on its own. Held up by a lock, five
// answers to each of two pages of an event's laps and to one page of a driver's run three
// page reads and two counts.
TEST_F(SharedReadsLive, PagesOfOneListingShareItsCountUnderWay) {
  const std::vector<std::string> targets = {"/api/v2/laps?event=1900000001000&limit=100",
                                            "/api/v2/laps?event=1900000001000&limit=1&page=1",
                                            "/api/v2/laps?event=1900000001000&driver=21&limit=1"};
  const std::vector<HttpAnswer> alone = one_each(targets);
  for (const HttpAnswer& a : alone) ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(alone[0].body, alone[1].body);

  const std::size_t from = log_size();
  expect_as_alone(while_locked("laps", targets).answers, alone);
  EXPECT_EQ(logged_runs(from, {"LIMIT"}), 3);
  EXPECT_EQ(logged_runs(from, {"COUNT(*)"}), 2);
}

// Answers of one driver by id that begin while a read of that driver is under way share it:
// held up by a lock, five answers to each of two drivers and to one that does not exist read
// the drivers three times, and each gets what a request of its own gets, a 404 included.
TEST_F(SharedReadsLive, AnswersForOneDriverShareAReadUnderWay) {
  const std::vector<std::string> targets = {"/api/v2/driver/by-id/21", "/api/v2/driver/by-id/22",
                                            "/api/v2/driver/by-id/99"};
  const std::vector<HttpAnswer> alone = one_each(targets);
  EXPECT_EQ(alone[0].status, 200);
  EXPECT_EQ(alone[1].status, 200);
  EXPECT_EQ(alone[2].status, 404);
  EXPECT_NE(alone[0].body, alone[1].body);

  const std::size_t from = log_size();
  expect_as_alone(while_locked("drivers", targets).answers, alone);
  EXPECT_EQ(logged_runs(from, {"FROM \"drivers\"", "LIMIT"}), 3);
}

}  // namespace
