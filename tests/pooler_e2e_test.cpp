// The server behind pgbouncer in transaction mode, with fewer server connections than its
// pool: race control posts laps, retrying each until it is settled, while clients read. A lap
// is stored once, as posted; a read answers with the laps posted or fails as on a database
// failure.

#include "intake_e2e.hpp"

#include <testsupport/pg_bouncer.hpp>

#include <boost/json/parse.hpp>

#include <atomic>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace intake_e2e;

constexpr std::int64_t E = 1767274245123;
constexpr int laps_each = 15;

// What race control does: the same post again until it is answered 200, or 409 "Lap already
// stored" for a lap stored by an attempt whose answer failed. Returns the failed attempts; -1
// when it never settled.
int settle(HttpClient& client, const std::string& body) {
  for (int failed = 0; failed < 50; ++failed) {
    const Answer a = client.post(body);
    if (a.status == 200 || (a.status == 409 && a.body == "Lap already stored")) return failed;
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

std::int32_t lap_time(int driver, int lap) { return 60000 + driver * 100 + lap; }

TEST(Pooler, BehindTransactionModeLapsAreStoredOnceAndReadsAnswerOrFail) {
  auto& cluster = testsupport::PgCluster::instance();
  const std::string db = cluster.create_database();
  testsupport::PgBouncer bouncer(cluster, {"transaction", 3});
  Server server(db, bouncer.port());
  HttpClient client;
  ASSERT_GE(settle(client, envelope(1, "util.set_active_track", R"({"id":1,"name":"Ring"})")), 0);
  ASSERT_GE(settle(client, envelope(2, "event.start",
                                    R"({"type":"race","track":{"id":1,"name":"Ring"},"event_id":)" + num(E) + "}")),
            0);

  // Two drivers' laps, posted side by side, and two readers meanwhile.
  std::atomic<int> failed_posts{0}, unsettled{0}, posting{2};
  std::vector<std::thread> threads;
  for (const auto& [driver, data] : {std::pair{7, ann}, std::pair{9, bob}})
    threads.emplace_back([&, driver = driver, data = data] {
      HttpClient poster;
      for (int lap = 1; lap <= laps_each; ++lap) {
        const int failed = settle(poster, lap_body(lap, data, car_a, lap_time(driver, lap)));
        failed < 0 ? ++unsettled : failed_posts += failed;
      }
      --posting;
    });
  std::atomic<int> reads_answered{0}, reads_failed{0}, reads_wrong{0};
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      HttpClient reader;
      while (posting > 0) {
        const Answer a = reader.get("/api/v2/laps?event=" + num(E) + "&limit=100");
        if (!a.answered || a.status >= 500) {
          ++reads_failed;
          continue;
        }
        bool own = a.status == 200;
        try {
          const boost::json::value page = boost::json::parse(a.body);
          for (const auto& row : page.at("data").as_array()) {
            const auto driver = static_cast<int>(row.at("driver_id").as_int64());
            const auto lap = static_cast<int>(row.at("lap").as_int64());
            own = own && row.at("event_id").as_int64() == E && row.at("total_time").as_int64() == lap_time(driver, lap);
          }
        } catch (const std::exception&) {
          own = false;  // not a page of laps
        }
        own ? ++reads_answered : ++reads_wrong;
      }
    });
  for (auto& t : threads) t.join();

  std::cout << "through pgbouncer: " << 2 * laps_each << " laps, " << failed_posts << " failed attempts, " << unsettled
            << " unsettled; reads " << reads_answered << " answered, " << reads_failed << " failed, " << reads_wrong
            << " wrong\n";
  EXPECT_EQ(unsettled, 0) << server.stderr_text();
  EXPECT_EQ(reads_wrong, 0);
  EXPECT_GT(reads_answered, 0);
  std::vector<std::string> expected;
  for (int lap = 1; lap <= laps_each; ++lap)
    for (int driver : {7, 9}) expected.push_back(num(lap) + "|" + num(driver) + "|" + num(lap_time(driver, lap)));
  EXPECT_EQ(
      rows(db, "SELECT lap, driver_id, total_time FROM laps WHERE event_id = " + num(E) + " ORDER BY lap, driver_id"),
      expected);
}

}  // namespace
