// The served OpenAPI document end to end: two validators accept it, the server's real
// answers (also those of a server without any track) and the intake's example bodies fit
// it, a client generated from it type-checks against real answers, and the Swagger UI page
// in a headless Chromium lists every operation and can call one.

#include <testsupport/files.hpp>
#include <testsupport/http_request.hpp>
#include <testsupport/pg_cluster.hpp>
#include <testsupport/process.hpp>
#include <testsupport/server_process.hpp>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace bj = boost::json;
using testsupport::make_temp_dir;
using testsupport::read_file;
using testsupport::run_command;
using testsupport::source_dir;

namespace {

const std::string base_url = "http://127.0.0.1:3000";
// The event the examples start: 2026-01-01T00:00:00Z; the season starts just before it.
constexpr std::int64_t event_id = 1767225600000;
constexpr int season_id = 5;

// The Python interpreter that has openapi_spec_validator: the one on PATH, else one of the
// pyenv versions; empty when none has it.
std::string python_with_validator() {
  std::vector<std::string> candidates;
  std::string out;
  if (run_command({"/bin/sh", "-c", "command -v python3"}, out) == 0 && !out.empty())
    candidates.push_back(out.substr(0, out.find('\n')));
  std::vector<fs::path> pyenvs;
  if (const char* root = std::getenv("PYENV_ROOT")) pyenvs.push_back(fs::path(root) / "versions");
  if (const char* home = std::getenv("HOME")) pyenvs.push_back(fs::path(home) / ".pyenv/versions");
  pyenvs.push_back("/root/.pyenv/versions");
  for (const fs::path& versions : pyenvs) {
    std::error_code ec;
    for (const auto& v : fs::directory_iterator(versions, ec))
      candidates.push_back((v.path() / "bin/python3").string());
  }
  for (const std::string& c : candidates) {
    std::string ignored;
    if (fs::exists(c) && run_command({c, "-c", "import openapi_spec_validator"}, ignored) == 0) return c;
  }
  return {};
}

// One server on a database seeded with a track and a season, shared by the tests below:
// the first run creates the schema and stops for want of a track.
class ApiDocE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start(true); }

  // Starts the server on a fresh database: with a track and a season when `seeded`, else
  // with nothing but the schema the server creates.
  static void start(bool seeded) {
    auto& pg = testsupport::PgCluster::instance();
    const std::string db = pg.create_database();
    workdir_ = new fs::path(make_temp_dir("quorvel-doc"));
    testsupport::ServerProcess::Options o;
    o.workdir = workdir_->string();
    o.env = pg.environment(db);
    o.env["QUORVEL_WORKER_THREADS"] = "2";
    if (seeded) {
      {
        testsupport::ServerProcess first(o);
        first.wait_exit();
      }
      pg.run(db,
             "INSERT INTO tracks (id, name) VALUES (1, 'Home');"
             "INSERT INTO seasons (id, title, start_date, end_date) VALUES (" +
                 std::to_string(season_id) + ", 'Doc season', " + std::to_string(event_id - 1000) + ", NULL)");
    }
    // Another server (a test binary run by hand beside this one) may still hold the port.
    for (int i = 0; i < 600 && testsupport::port_accepts(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server_ = new testsupport::ServerProcess(o);
    server_->wait_ready();
    // "Listening on" comes just before the bind: make sure the bind held.
    download("/api/openapi.json", *workdir_ / "probe.json");
    if (server_->wait_exit(std::chrono::milliseconds(200)))
      throw std::runtime_error("the server stopped: " + server_->stderr_text());
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    fs::remove_all(*workdir_);
    delete workdir_;
  }

  // GET through curl; the body lands in `file`. Returns the content type.
  static std::string download(const std::string& target, const fs::path& file) {
    const testsupport::HttpAnswer a =
        testsupport::http_request(target, {"--retry", "20", "--retry-connrefused", "--retry-delay", "0"});
    if (a.status == 0) throw std::runtime_error("no answer to " + target);
    std::ofstream(file, std::ios::binary) << a.body;
    return a.header("content-type");
  }

  void TearDown() override {
    EXPECT_TRUE(server_->wait_exit(std::chrono::milliseconds(0)) == std::nullopt) << server_->stderr_text();
  }

  static inline testsupport::ServerProcess* server_ = nullptr;
  static inline fs::path* workdir_ = nullptr;
};

}  // namespace

TEST_F(ApiDocE2E, BothValidatorsAcceptTheServedDocument) {
  const fs::path dir = make_temp_dir("quorvel-doc");
  const fs::path file = dir / "openapi.json";
  EXPECT_EQ(download("/api/openapi.json", file), "application/json");
  const std::string text = read_file(file);
  ASSERT_EQ(bj::parse(text).at("openapi"), "3.1.0");

  // Built once at start-up: every request gets the same bytes.
  download("/api/openapi.json", dir / "again.json");
  EXPECT_EQ(read_file(dir / "again.json"), text);

  std::string out;
  const fs::path cli =
      fs::path(source_dir()) / "node_modules/@seriousme/openapi-schema-validator/bin/validate-api-cli.js";
  ASSERT_TRUE(fs::exists(cli)) << cli << " is missing; run scripts/setup";
  EXPECT_EQ(run_command({"/usr/bin/node", cli.string(), file.string()}, out), 0) << out;

  const std::string python = python_with_validator();
  if (python.empty()) {
    std::cout << "[ SKIPPED  ] openapi-spec-validator: no python3 with openapi_spec_validator found\n";
  } else {
    out.clear();
    EXPECT_EQ(run_command({python, "-m", "openapi_spec_validator", file.string()}, out), 0) << out;
  }
  fs::remove_all(dir);
}

// The intake's examples, its refusals, and the successes and refusals of every GET route,
// each answer against the document: status, media type (or none), body.
TEST_F(ApiDocE2E, AnswersAndExamplesFitTheSchemas) {
  std::string out;
  const int rc = run_command({"/usr/bin/node", source_dir() + "/tests/api_doc_answers.js", base_url,
                              std::to_string(event_id), std::to_string(season_id)},
                             out);
  EXPECT_EQ(rc, 0) << out << "\nserver stderr:\n" << server_->stderr_text();
  EXPECT_NE(out.find(R"("undescribed":0,"refusedServed":0,"failures":0)"), std::string::npos) << out;
}

TEST_F(ApiDocE2E, SwaggerUiListsEveryOperationAndTriesOne) {
  const fs::path puppeteer = fs::path(source_dir()) / "node_modules/puppeteer-core";
  if (!fs::exists("/usr/bin/chromium") || !fs::exists(puppeteer))
    GTEST_SKIP() << "needs /usr/bin/chromium and puppeteer-core";

  const fs::path dir = make_temp_dir("quorvel-doc");
  download("/api/openapi.json", dir / "openapi.json");
  const bj::value doc = bj::parse(read_file(dir / "openapi.json"));
  std::set<std::string> described;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& m : item.as_object()) {
      std::string method(m.key());
      for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      described.insert(method + " " + std::string(path));
    }
  }
  ASSERT_EQ(described.size(), 16u);

  std::string out;
  const int rc = run_command(
      {"/usr/bin/node", source_dir() + "/tests/api_doc_swagger.js", base_url, (dir / "profile").string()}, out);
  fs::remove_all(dir);
  ASSERT_EQ(rc, 0) << out;
  const bj::value shown = bj::parse(out.substr(out.rfind("\n{") == std::string::npos ? 0 : out.rfind("\n{") + 1));
  std::set<std::string> listed;
  for (const auto& op : shown.at("operations").as_array()) listed.insert(std::string(op.as_string()));
  EXPECT_EQ(listed, described);
  EXPECT_EQ(shown.at("operations").as_array().size(), 16u);
  EXPECT_EQ(shown.at("tryItOut"), "200");
}

// A server of its own on a fresh database: the check posts the examples itself.
class ApiClientE2E : public ApiDocE2E {};

// A server on a database without any track: it runs on track 0, which no row names.
class ApiTracklessE2E : public ApiDocE2E {
 protected:
  static void SetUpTestSuite() { start(false); }
};

// The answers that only a server without a track gives (tv_data's 503 among them) against
// the document.
TEST_F(ApiTracklessE2E, AnswersWithoutATrackFitTheDocument) {
  std::string out;
  const int rc = run_command({"/usr/bin/node", source_dir() + "/tests/api_doc_answers.js", base_url,
                              std::to_string(event_id), std::to_string(season_id), "trackless"},
                             out);
  EXPECT_EQ(rc, 0) << out << "\nserver stderr:\n" << server_->stderr_text();
  EXPECT_NE(out.find(R"("undescribed":0,"refusedServed":0,"failures":0)"), std::string::npos) << out;
}

// A client generated by openapi-typescript type-checks, under tsc --strict, against the
// server's real answers, the bodies the intake takes, and one of its refusals.
TEST_F(ApiClientE2E, GeneratedClientTypeChecksAgainstRealAnswers) {
  for (const char* tool : {"openapi-typescript/bin/cli.js", "typescript/bin/tsc"})
    ASSERT_TRUE(fs::exists(fs::path(source_dir()) / "node_modules" / tool)) << tool << " is missing; run scripts/setup";
  const fs::path dir = make_temp_dir("quorvel-doc");
  std::string out;
  const int rc = run_command({"/usr/bin/node", source_dir() + "/tests/api_doc_client.js", base_url,
                              std::to_string(event_id), std::to_string(season_id), dir.string()},
                             out);
  EXPECT_EQ(rc, 0) << out << "\nserver stderr:\n" << server_->stderr_text();
  EXPECT_NE(out.find(R"("failures":0)"), std::string::npos) << out;
  fs::remove_all(dir);
}
