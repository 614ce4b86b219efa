// The server binary end to end: its start-up lines and exit statuses, the documentation
// mount and the Socket.IO mount, against the throwaway PostgreSQL cluster.

#include <testsupport/files.hpp>
#include <testsupport/http_request.hpp>
#include <testsupport/pg_cluster.hpp>
#include <testsupport/process.hpp>
#include <testsupport/server_process.hpp>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace bj = boost::json;
using testsupport::http_request;
using testsupport::HttpAnswer;
using testsupport::make_temp_dir;
using testsupport::read_file;
using testsupport::ServerProcess;
using testsupport::source_dir;

namespace {

// Runs the real server binary as a child process and checks what it prints, how it exits and what
// it answers on port 3000. PgTest gives each test a fresh database, options() turns it into an
// environment, a test changes the entries it cares about, and start() launches the process and
// returns once the port accepts connections. Tests of failing start-ups construct ServerProcess
// directly, because start() would throw, and wait for the exit status before they read the output.
// The port is fixed, so a test that needs a second server must end the first one beforehand.
const std::string listening_line = "Listening on [::]:3000";

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves sin_port at 0, which asks the kernel to pick a free port at bind; getsockname
  // then overwrites the struct with the one chosen. The socket never listens, so a connect to that
  // port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the size of the buffer before it writes the real size back, so it
  // must be set first.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order: 40000 (0x9C40) would read as 16540 (0x409C) on a
  // little-endian machine without the swap.
  return ntohs(a.sin_port);
}

class ServerTest : public testsupport::PgTest {
 protected:
  // The environment of a server that reaches this test's database.
  ServerProcess::Options options() {
    ServerProcess::Options o;
    // PGPASSFILE points nowhere so that libpq cannot take a password from the developer's own
    // password file; a login can then succeed only with the password a test supplies.
    o.env = {
        {"PGHOST", cluster().host()},    {"PGPORT", std::to_string(cluster().port())},
        {"PGUSER", cluster().user()},    {"PGPASSWORD", cluster().password()},
        {"PGDATABASE", database()},      {"PGPASSFILE", "/nonexistent"},
        {"QUORVEL_WORKER_THREADS", "2"},
    };
    // A fresh folder of its own: no .env above it unless a test writes one.
    o.workdir = make_temp_dir("quorvel-e2e").string();
    return o;
  }

  std::string connection_line(const std::string& user = "") const {
    return "Database connection string: postgres://" + (user.empty() ? cluster().user() : user) + "@" +
           cluster().host() + ":" + std::to_string(cluster().port()) + "/" + database();
  }

  // Starts a server and waits until it accepts connections.
  std::unique_ptr<ServerProcess> start(ServerProcess::Options o) {
    // The caller owns the process. If a check below throws, unwinding destroys it, which is why
    // the messages copy its stderr text first.
    auto s = std::make_unique<ServerProcess>(std::move(o));
    s->wait_ready();
    // The listening line is printed before the bind, so seeing it does not prove that the port is
    // open; this probes the port itself.
    if (!testsupport::wait_for_port()) throw std::runtime_error("port 3000 not accepting: " + s->stderr_text());
    // The bind follows the line: a server that could not bind has ended by now, and what
    // answers on the port is another program.
    if (s->wait_exit(std::chrono::milliseconds(200)))
      throw std::runtime_error("the server ended (port 3000 taken by another program?): " + s->stderr_text());
    return s;
  }
};

}  // namespace

TEST_F(ServerTest, FreshDatabaseStartsMigratesAndServes) {
  auto server = start(options());
  // The whole output is compared, so an extra line or a changed order fails too.
  EXPECT_EQ(server->stdout_text(), connection_line() + "\nDatabase migration successful\n" + listening_line + "\n");
  // A fresh installation has no track yet: a notice, and serving goes on.
  EXPECT_EQ(server->stderr_text(), "There should be a track available\n");

  // The document, with its header.
  HttpAnswer doc = http_request("/api/openapi.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.header("content-type"), "application/json");
  const bj::value v = bj::parse(doc.body);
  EXPECT_EQ(v.at("openapi"), "3.1.0");
  EXPECT_EQ(v.at("info").at("title"), "quorvel-backend");
  EXPECT_EQ(v.at("info").at("version"), "0.11.5");
  EXPECT_EQ(v.at("info").at("description"), "API backend for my quorvel custom race site");
  // Comparing the serialized text pins the order of the keys and rules out further members, which
  // single lookups would not notice.
  EXPECT_EQ(bj::serialize(v.at("info").at("contact")), R"({"name":"quorvel maintainers"})");
  EXPECT_EQ(bj::serialize(v.at("info").at("license")), R"({"name":"MIT","identifier":"MIT"})");
  EXPECT_FALSE(v.at("info").as_object().contains("termsOfService"));
  for (const char* absent : {"servers", "tags", "security"}) EXPECT_FALSE(v.as_object().contains(absent)) << absent;

  // The page: a redirect to the folder, then the embedded files.
  HttpAnswer redirect = http_request("/api/swagger-ui");
  // The trailing slash matters to the page's relative links: from "/api/swagger-ui" a link to
  // "swagger-ui.css" would resolve to "/api/swagger-ui.css".
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.header("location"), "/api/swagger-ui/");
  EXPECT_EQ(redirect.body, "");

  // The expected bytes come from the installed npm package. read_file() gives an empty string for
  // a missing file, so without node_modules the comparisons below report mismatches, not a read
  // error.
  const std::string dist = source_dir() + "/node_modules/swagger-ui-dist/";
  HttpAnswer page = http_request("/api/swagger-ui/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, read_file(dist + "index.html"));
  EXPECT_FALSE(page.header("etag").empty());
  // "no-cache" lets a client keep the file but makes it ask again before each use; the ETag is
  // what turns that question into a 304.
  EXPECT_EQ(page.header("cache-control"), "no-cache");

  struct File {
    const char* name;
    const char* type;
  };
  for (const File& f : {File{"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
                        File{"swagger-ui.css", "text/css; charset=utf-8"}, File{"favicon-32x32.png", "image/png"},
                        File{"index.html", "text/html; charset=utf-8"}}) {
    SCOPED_TRACE(f.name);
    HttpAnswer a = http_request(std::string("/api/swagger-ui/") + f.name);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), f.type);
    // EXPECT_EQ would print both bodies on a mismatch, here a whole script bundle or a PNG.
    EXPECT_TRUE(a.body == read_file(dist + f.name));
    // A client that has the file gets 304 without a body.
    HttpAnswer again =
        http_request(std::string("/api/swagger-ui/") + f.name, {"-H", "If-None-Match: " + a.header("etag")});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.header("etag"), a.header("etag"));
  }
  // This file is not compared with the package's copy, because it has to name this server's own
  // document.
  HttpAnswer init = http_request("/api/swagger-ui/swagger-initializer.js");
  EXPECT_EQ(init.status, 200);
  EXPECT_NE(init.body.find("url: \"/api/openapi.json\""), std::string::npos);
  // A tag that does not match must give the full answer, so the mere presence of If-None-Match is
  // not enough for a 304.
  EXPECT_EQ(http_request("/api/swagger-ui/swagger-initializer.js", {"-H", "If-None-Match: \"other\""}).status, 200);

  // Unknown paths: 404 with an empty body, also below the page; known path, other method: 405.
  for (const char* path : {"/api/nothing", "/api/swagger-ui/package.json", "/api/swagger-ui/a/b", "/socketio"}) {
    HttpAnswer a = http_request(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "") << path;
  }
  for (auto [method, path] :
       {std::pair{"POST", "/api/openapi.json"}, {"PUT", "/api/v2/events"}, {"POST", "/api/v2/drivers"}})
    EXPECT_EQ(http_request(path, {"-X", method}).status, 405) << method << " " << path;

  // The Engine.IO handshake below "/socket.io" carries the server's settings.
  HttpAnswer hs = http_request("/socket.io/?EIO=4&transport=polling");
  EXPECT_EQ(hs.status, 200);
  // rfind with position 0 looks only at the start, so this is a prefix test. "0" is the Engine.IO
  // packet type for open, and the JSON follows it directly: substr(1) turns "0{...}" into "{...}".
  // It is an ASSERT because parsing anything else would throw.
  ASSERT_EQ(hs.body.rfind("0{", 0), 0u) << hs.body;
  const bj::value open = bj::parse(hs.body.substr(1));
  EXPECT_EQ(open.at("pingInterval"), 25000);
  EXPECT_EQ(open.at("pingTimeout"), 20000);
  EXPECT_EQ(open.at("maxPayload"), 100000);

  // A real Socket.IO client joins "/" and hears nothing; another namespace is refused.
  const std::string script = R"(
    const { io } = require('socket.io-client');
    const done = (code, text) => { console.log(text); process.exit(code); };
    setTimeout(() => done(2, 'timeout'), 8000);
    const s = io('http://127.0.0.1:3000', { transports: ['websocket'], reconnection: false });
    s.onAny((name) => done(3, 'unexpected event ' + name));
    s.on('connect_error', (e) => done(1, 'connect_error ' + e.message));
    s.on('connect', () => {
      setTimeout(() => {
        s.close();
        const o = io('http://127.0.0.1:3000/other', { transports: ['polling'], reconnection: false });
        o.on('connect', () => done(4, 'joined /other'));
        o.on('connect_error', (e) => done(0, 'joined / then /other refused: ' + e.message));
      }, 300);
    });
  )";
  // The script's exit status names the outcome: 0 for the expected course, 1 when "/" is refused,
  // 2 after 8 s without a result, 3 for an event received on "/", 4 when "/other" lets the client
  // in. Reconnection is off, so the first refusal is final.
  std::string out;
  // The working folder is the source tree so that node's require() finds socket.io-client in its
  // node_modules.
  EXPECT_EQ(testsupport::run_command({testsupport::find_program("node"), "-e", script}, out, source_dir()), 0) << out;
  EXPECT_NE(out.find("joined / then /other refused"), std::string::npos) << out;

  // A real browser renders the page from the served document.
  if (fs::exists("/usr/bin/chromium")) {
    const fs::path profile = make_temp_dir("quorvel-e2e");
    std::string dom;
    testsupport::run_command(
        {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run", "--user-data-dir=" + profile.string(),
         "--virtual-time-budget=20000", "--dump-dom", "http://127.0.0.1:3000/api/swagger-ui/"},
        dom);
    fs::remove_all(profile);
    // Both strings stand in the document's info block, so finding them shows that the page's
    // scripts fetched and rendered it. The browser's exit status is not checked.
    EXPECT_NE(dom.find("quorvel-backend"), std::string::npos) << dom.substr(0, 2000);
    EXPECT_NE(dom.find("API backend for my quorvel custom race site"), std::string::npos);
  } else {
    // GTEST_SKIP would return here, mark the whole test as skipped and leave out the check below.
    std::cout << "[ SKIPPED  ] browser check: /usr/bin/chromium is not installed\n";
  }
  // A zero timeout only polls; nullopt means the server is still running after all these requests.
  EXPECT_TRUE(server->wait_exit(std::chrono::milliseconds(0)) == std::nullopt) << server->stderr_text();
}

TEST_F(ServerTest, SeededDatabaseStartsWithoutNotice) {
  { auto first = start(options()); }
  // The tracks table exists only because the first server migrated the database. That server is
  // gone by now, which frees port 3000 for the second.
  run("INSERT INTO tracks (id, name) VALUES (4, 'Four')");
  auto second = start(options());
  EXPECT_EQ(second->stdout_text(), connection_line() + "\nDatabase migration successful\n" + listening_line + "\n");
  EXPECT_EQ(second->stderr_text(), "");
}

TEST_F(ServerTest, StartUpFailuresExitWith101) {
  // The "@", "/" and ":" would split a URL built from this password. "Zebra" stands before the
  // "@", so searching for it also finds a leaked fragment.
  const std::string secret = "Zebra-7q@x/y:wrong";
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string sql;                        // run on the database first
    // True for the worker thread cases: they fail before the connection line is printed, while the
    // others fail after it.
    bool stdout_empty;                      // nothing written to stdout at all
    std::vector<std::string> stderr_parts;  // in this order
  };
  const std::vector<Case> cases = {
      {"unreachable server", {{"PGPORT", std::to_string(closed_port())}}, "", false, {"127.0.0.1"}},
      {"wrong password", {{"PGPASSWORD", secret}}, "", false, {"password authentication failed"}},
      {"worker threads zero", {{"QUORVEL_WORKER_THREADS", "0"}}, "", true, {"Failed building the Runtime: "}},
      {"worker threads text", {{"QUORVEL_WORKER_THREADS", "two"}}, "", true, {"Failed building the Runtime: "}},
      {"some base tables only",
       {},
       "CREATE TABLE drivers (id smallint PRIMARY KEY, name text NOT NULL)",
       false,
       {"Error during database migration: ", "DB Query should not fail: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database, so tables left by one cannot change the outcome of the
    // next.
    const std::string db = cluster().create_database();
    if (!c.sql.empty()) cluster().run(db, c.sql);
    auto o = options();
    o.env["PGDATABASE"] = db;
    // The case's entries go in last and therefore win over those from options().
    for (const auto& [k, v] : c.env) o.env[k] = v;
    ServerProcess server(o);
    EXPECT_EQ(server.wait_exit(), 101);
    const std::string out = server.stdout_text(), err = server.stderr_text();
    if (c.stdout_empty) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out.rfind("Database connection string: postgres://", 0), 0u) << out;
      EXPECT_EQ(out.find(listening_line), std::string::npos) << out;
    }
    // Each search starts where the previous part was found, which enforces the order. If stderr
    // began with both migration parts in a row, they would be found at 0 and 33; in reverse order
    // the second would be missed. A miss ends the loop but not the test, so the password checks
    // still run.
    std::size_t at = 0;
    for (const std::string& part : c.stderr_parts) {
      at = err.find(part, at);
      EXPECT_NE(at, std::string::npos) << "missing '" << part << "' in: " << err;
      if (at == std::string::npos) break;
    }
    // No output ever carries a password, not even the part of one.
    for (const std::string& text : {out, err}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      EXPECT_EQ(text.find("Zebra"), std::string::npos) << text;
      EXPECT_EQ(text.find(cluster().password()), std::string::npos) << text;
    }
  }
}

TEST_F(ServerTest, PasswordWithUrlCharactersIsJustAPassword) {
  // As one URL, "@", "/" and ":" in the password would name another host and database.
  const std::string password = "p@127.0.0.1:1/x:y#?";
  // The password holds no single quote, so it can stand in the SQL literal as it is. The role is a
  // superuser because it must migrate a database that another role owns.
  cluster().run(database(), "CREATE ROLE \"race@control\" LOGIN SUPERUSER PASSWORD '" + password + "'");
  auto o = options();
  o.env["PGUSER"] = "race@control";
  o.env["PGPASSWORD"] = password;
  auto server = start(o);
  EXPECT_EQ(server->stdout_text(),
            connection_line("race@control") + "\nDatabase migration successful\n" + listening_line + "\n");
  EXPECT_EQ(server->stdout_text().find(password), std::string::npos);
}

// A short password whose text also stands inside the socket folder's and the database's
// names: the line and libpq's error texts show those names whole.
TEST_F(ServerTest, PasswordInsideOtherFieldsLeavesThemWhole) {
  const std::string password = "rel";
  const fs::path dir = make_temp_dir("quorvel-e2e");
  const fs::path socket_dir = dir / "rel-pgsock";
  // The link gives the cluster's socket folder a path that contains the password's text. libpq
  // takes a host that starts with "/" as a socket folder, so the server connects through the link.
  fs::create_directory_symlink(cluster().socket_dir(), socket_dir);
  // CREATE DATABASE runs only as a statement of its own.
  const std::vector<std::string> setup = {"DROP DATABASE IF EXISTS rel1", "DROP ROLE IF EXISTS quorvel",
                                          "CREATE ROLE quorvel LOGIN SUPERUSER PASSWORD '" + password + "'",
                                          "CREATE DATABASE rel1 TEMPLATE quorvel_template OWNER quorvel"};
  // The database is dropped before the role, since a role that still owns a database cannot be
  // dropped. The statements run in "postgres" because a database cannot be dropped from a
  // connection to itself.
  for (const std::string& sql : setup) cluster().run("postgres", sql);
  auto o = options();
  o.env["PGHOST"] = socket_dir.string();
  o.env["PGUSER"] = "quorvel";
  o.env["PGPASSWORD"] = password;
  o.env["PGDATABASE"] = "rel1";
  const std::string port = std::to_string(cluster().port());
  {
    auto server = start(o);
    EXPECT_EQ(server->stdout_text(), "Database connection string: postgres://quorvel@" + socket_dir.string() + ":" +
                                         port + "/rel1\nDatabase migration successful\n" + listening_line + "\n");
    EXPECT_EQ(server->stderr_text(), "There should be a track available\n");
  }

  // Nothing listens on that port: libpq names the socket path, which keeps "rel".
  const std::string closed = std::to_string(closed_port());
  o.env["PGPORT"] = closed;
  ServerProcess failing(o);
  EXPECT_EQ(failing.wait_exit(), 101);
  EXPECT_EQ(failing.stdout_text(),
            "Database connection string: postgres://quorvel@" + socket_dir.string() + ":" + closed + "/rel1\n");
  const std::string err = failing.stderr_text();
  // For a socket folder the port only selects the file name, so another port means a socket file
  // that does not exist.
  EXPECT_NE(err.find(socket_dir.string() + "/.s.PGSQL." + closed), std::string::npos) << err;
  // Masking the password wherever its text occurs would turn "rel-pgsock" into "***-pgsock" and
  // make the reported path useless.
  EXPECT_EQ(err.find("***"), std::string::npos) << err;
  // remove_all deletes the symbolic link itself and does not follow it, so the cluster's socket
  // folder stays.
  fs::remove_all(dir);
}

TEST_F(ServerTest, DotEnvInAParentFolderFillsOnlyWhatIsUnset) {
  auto o = options();
  const fs::path root = o.workdir;
  const fs::path below = root / "a" / "b";
  fs::create_directories(below);
  {
    // The inner block closes the stream, so the file is written out before the server starts.
    std::ofstream env(root / ".env");
    env << "# settings for the test\n"
        << "PGHOST=/nonexistent-socket-folder\n"  // the environment's value wins
        << "PGPASSWORD='" << cluster().password() << "'\n"
        << "export PGDATABASE=" << database() << "\n";
  }
  // The server starts two folders below the .env file, so it has to search upwards to find it.
  o.workdir = below.string();
  // nullopt leaves the variable out of the server's environment, so the password and the database
  // name can come only from the file. PGHOST stays set; if the file's value won, the connection
  // would fail.
  o.env["PGPASSWORD"] = std::nullopt;
  o.env["PGDATABASE"] = std::nullopt;
  auto server = start(o);
  EXPECT_EQ(server->stdout_text(), connection_line() + "\nDatabase migration successful\n" + listening_line + "\n");
}

TEST_F(ServerTest, TakenPortIsReportedAfterTheListeningLine) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  // With IPV6_V6ONLY off, the socket takes port 3000 for IPv4 as well as IPv6.
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(3000);
  a.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    GTEST_SKIP() << "port 3000 is in use by another program; cannot take it for this test";
  }
  ServerProcess server(options());
  // The socket must stay open until the server has ended, or its bind could succeed. The listening
  // line still appears in stdout because it is printed before the bind is tried.
  EXPECT_EQ(server.wait_exit(), 101);
  ::close(fd);
  EXPECT_EQ(server.stdout_text(), connection_line() + "\nDatabase migration successful\n" + listening_line + "\n");
  EXPECT_NE(server.stderr_text().find("Address already in use"), std::string::npos) << server.stderr_text();
}
