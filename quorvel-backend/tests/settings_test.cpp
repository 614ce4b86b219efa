/*
 * Checks how database settings come out of the PG* environment variables and how a worker count is
 * parsed from text. The database tests share the process environment, so a fixture clears those
 * variables around each one; a test sets what it needs before calling read_database(). The worker
 * test passes its text and fallback directly.
 */
#include "settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

const char* const pg_variables[] = {"PGHOST", "PGUSER", "PGPASSWORD", "PGPORT", "PGDATABASE"};

struct CleanEnv : ::testing::Test {
  void SetUp() override {
    for (const char* v : pg_variables) unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

using Keywords = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST_F(CleanEnv, DefaultsWhenNothingIsSet) {
  const auto d = settings::read_database();
  EXPECT_EQ(d.shown(), "postgres://localhost@localhost:5432");
  // The vectors compare in order, and with PGDATABASE unset there is no dbname pair at all.
  EXPECT_EQ(d.keywords(), (Keywords{{"host", "localhost"}, {"port", "5432"}, {"user", "localhost"}, {"password", ""}}));
}

TEST_F(CleanEnv, ValuesAreTakenAsTheyStandAndThePasswordIsNeverShown) {
  setenv("PGHOST", " db.example ", 1);
  setenv("PGUSER", "race:control", 1);
  setenv("PGPASSWORD", "p@ss/w:rd?#", 1);
  setenv("PGPORT", "not-a-port", 1);
  setenv("PGDATABASE", "quorvel", 1);
  const auto d = settings::read_database();
  // Nothing is escaped or trimmed here: the host's spaces and the user's colon appear unchanged.
  EXPECT_EQ(d.shown(), "postgres://race:control@ db.example :not-a-port/quorvel");
  EXPECT_EQ(d.shown().find("p@ss"), std::string::npos);
  // Separate keywords: the "@", "/" and ":" of the password cannot redirect the connection.
  EXPECT_EQ(d.keywords(), (Keywords{{"host", " db.example "},
                                    {"port", "not-a-port"},
                                    {"user", "race:control"},
                                    {"password", "p@ss/w:rd?#"},
                                    {"dbname", "quorvel"}}));
}

TEST_F(CleanEnv, EmptyDatabaseIsSetAndInvalidUtf8IsUnset) {
  setenv("PGDATABASE", "", 1);
  // Set but empty still counts as set: the trailing slash and an empty dbname pair remain.
  EXPECT_EQ(settings::read_database().shown(), "postgres://localhost@localhost:5432/");
  EXPECT_EQ(settings::read_database().keywords().back(), (std::pair<std::string, std::string>{"dbname", ""}));

  // \xC3 starts a two-byte UTF-8 sequence that is cut off, and \xFF cannot occur in UTF-8, so the
  // user falls back to localhost and dbname is dropped.
  setenv("PGDATABASE", "caf\xC3", 1);
  setenv("PGUSER", "\xFFuser", 1);
  const auto d = settings::read_database();
  EXPECT_EQ(d.shown(), "postgres://localhost@localhost:5432");
  EXPECT_EQ(d.keywords().size(), 4u);
}

TEST(WorkerThreads, PositiveIntegersOnly) {
  EXPECT_EQ(settings::worker_threads(std::nullopt, 8).count, 8u);
  // A fallback of 0 is raised to 1, which leaves a count of 0 to mean rejected text.
  EXPECT_EQ(settings::worker_threads(std::nullopt, 0).count, 1u);
  EXPECT_EQ(settings::worker_threads(std::string("3"), 8).count, 3u);
  EXPECT_EQ(settings::worker_threads(std::string("003"), 8).count, 3u);
  // Bad text does not fall back to 8: it gives 0 and an error naming the variable. The last value
  // exceeds 32 bits.
  for (const char* bad : {"", "0", "-1", "+2", " 2", "2 ", "two", "1.5", "99999999999"}) {
    const auto w = settings::worker_threads(std::string(bad), 8);
    EXPECT_EQ(w.count, 0u) << bad;
    EXPECT_NE(w.error.find("QUORVEL_WORKER_THREADS"), std::string::npos) << bad;
  }
}
