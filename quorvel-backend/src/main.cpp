// The server's entry point: reads its settings, connects to PostgreSQL, brings the schema up
// to date, loads the live race and serves HTTP and Socket.IO on [::]:3000.

#include "api/routes.hpp"
#include "app_state.hpp"
#include "document_routes.hpp"
#include "settings.hpp"

#include <dotenv/dotenv.hpp>
#include <http/server.hpp>
#include <quorvel_db/migration/migrator.hpp>
#include <orm/registry.hpp>
#include <orm/sync.hpp>
#include <openapi/openapi.hpp>
#include <pg/pg.hpp>
#include <socketio/socketio.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;

constexpr std::string_view listen_address = "[::]:3000";
// Selects no registered entity: the schema sync given it creates and alters nothing and
// runs only for its reads.
constexpr std::string_view no_entity_prefix = "quorvel-backend::entity::*";
constexpr int failure_status = 101;

// A read's result and its answer take up to a few hundred kilobytes (a season's laps, some
// megabytes) and are freed at once. With glibc's defaults each worker thread's heap gives
// that memory back to the kernel as soon as it is freed (and large blocks are mapped and
// unmapped one by one), so the next read faults it in again and every unmapping interrupts
// the other threads to flush their address translations. Each heap keeps up to this much
// free memory instead, and blocks up to this size come from the heaps.
constexpr int heap_kept_free = 32 << 20;
constexpr int largest_heap_block = 16 << 20;
// glibc gives a thread a heap of its own whenever it finds the others busy (up to eight heaps
// per processor), and each heap keeps what the largest answers of its threads freed: the
// process held the sum of every thread's largest answers, and grew each time a thread served
// a larger one than before. All threads share this many heaps instead, so what is kept is
// bounded by the answers under way at once. Fewer heaps keep less but make the worker
// threads wait for each other's allocations more often.
constexpr int heaps = 2;

// The pool's defaults (10 connections, each checked before it is lent, 30 s to get one and
// 30 s for each operation's answer), two of which readers never hold: race control's posts
// must not queue behind the site's reads.
constexpr std::size_t connections_kept_for_intake = 2;

pg::PoolSettings pool_settings() {
  pg::PoolSettings s;
  s.reserved_for_urgent = connections_kept_for_intake;
  return s;
}

// Each line is written whole and flushed, so a later failure loses none of them. No line
// carries the password: the connection line is built without it and libpq's messages never
// quote it, so texts are written as they stand.
void write_line(std::FILE* to, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

// Ends the process at once: the other threads are still serving, so nothing is torn down.
[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void fail(std::string_view message) {
  write_line(stderr, message);
  finish(failure_status);
}

asio::awaitable<void> start(http::Runtime& runtime) {
  asio::io_context& ioc = runtime.main();
  const settings::Database db_settings = settings::read_database();
  write_line(stdout, "Database connection string: " + db_settings.shown());

  pg::ConnectParams params;
  for (auto& [key, value] : db_settings.keywords()) params.set(key, value);
  // Over TCP, the kernel finds a peer that is gone (a host lost behind a partition) within
  // seconds rather than hours: keep-alive probes after 5 s of silence, every 2 s, 3 of them;
  // and data unacknowledged for 10 s fails the connection. (libpq ignores these on a Unix
  // socket.) A server that is up but stops answering is bounded by the pool's timeouts.
  for (auto [key, value] : {std::pair{"keepalives", "1"}, std::pair{"keepalives_idle", "5"},
                            std::pair{"keepalives_interval", "2"}, std::pair{"keepalives_count", "3"},
                            std::pair{"tcp_user_timeout", "10000"}})
    params.set(key, value);
  std::optional<pg::Pool> pool;
  try {
    pool = co_await pg::Pool::create(ioc.get_executor(), std::move(params), pool_settings());
  } catch (const std::exception& e) {
    fail(e.what());
  }

  // Run for its reads, not for changes (the prefix selects nothing; the migrations own the
  // tables): a database whose schema cannot be read stops start-up here.
  if (auto synced = co_await orm::sync_schema(*pool, orm::Registry::global(), no_entity_prefix); !synced)
    fail(synced.error().message());

  if (auto migrated = co_await quorvel_db::migration::Migrator::up(*pool))
    write_line(stdout, "Database migration successful");
  else
    write_line(stderr, "Error during database migration: " + migrated.error().message());

  // Clients only listen for broadcasts: joining "/" needs no handler of its own.
  socketio::SocketIo io(ioc.get_executor(), socketio::Settings{}, [](socketio::Socket) {});

  std::optional<AppState> state;
  try {
    state = app_state::build(co_await app_state::read_live_state(*pool), *pool, io, ioc.get_executor(),
                             runtime.side().get_executor());
  } catch (const std::exception& e) {
    fail(e.what());
  }

  std::optional<http::Router> app;
  try {
    auto [router, document] = api::http_router(std::move(*state));
    state.reset();
    router.merge(document_routes::router(std::make_shared<const std::string>(openapi::to_json(document))));
    http::Router socket_layer;
    socket_layer.fallback(io.layer(http::default_fallback()));
    router.merge(std::move(socket_layer));
    app = std::move(router);
  } catch (const std::exception& e) {
    fail(e.what());
  }

  http::Server server(runtime, std::move(*app));
  write_line(stdout, "Listening on " + std::string(listen_address));
  if (auto ec = server.bind(listen_address)) fail(ec.message());

  if (auto ec = co_await server.serve()) fail(ec.message());
  finish(0);
}

}  // namespace

int main() {
  mallopt(M_ARENA_MAX, heaps);
  mallopt(M_TRIM_THRESHOLD, heap_kept_free);
  mallopt(M_MMAP_THRESHOLD, largest_heap_block);
  // The runtime: an io_context for each worker thread, the main thread among them. Its thread
  // count sets the shape of the process that every later step runs on, so it is taken from
  // the process's own environment before any configuration is read (a QUORVEL_WORKER_THREADS
  // line in .env has no effect); a bad count stops start-up before .env is read.
  const settings::WorkerThreads threads = settings::worker_threads();
  if (!threads.error.empty()) fail("Failed building the Runtime: " + threads.error);
  std::optional<http::Runtime> runtime;
  try {
    runtime.emplace(threads.count);
  } catch (const std::exception& e) {
    fail(std::string("Failed building the Runtime: ") + e.what());
  }

  // The loader sets environment variables, which is safe only while no other thread exists:
  // building the runtime started none, run() starts them.
  dotenv::load();

  asio::co_spawn(runtime->main(), start(*runtime), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      fail(ex.what());
    } catch (...) {
      fail("start-up failed");
    }
  });

  try {
    runtime->run();
  } catch (const std::exception& e) {
    fail(std::string("Failed building the Runtime: ") + e.what());
  }
  return 0;
}
