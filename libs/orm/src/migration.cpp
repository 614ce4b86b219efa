/*
 * Applies pending migrations over one connection, inside one transaction. up() takes a connection,
 * begins the transaction and hands over to run_in, which locks, reads the recorded versions and
 * runs what is not yet recorded; up() then commits or rolls back by the outcome. SchemaManager
 * executes on that same connection, so schema changes and bookkeeping rows share the transaction.
 * Client exceptions are turned into error results around each call.
 */
#include "orm/migration.hpp"

#include <algorithm>
#include <chrono>

#include "orm/registry.hpp"

namespace orm::migration {

namespace {

asio::awaitable<Result<pg::Result>> execute(pg::Connection& conn, const std::string& sql) {
  try {
    co_return co_await conn.execute(sql);
  } catch (const pg::Error& e) {
    co_return from_pg(e);
  }
}

asio::awaitable<Result<void>> execute_void(pg::Connection& conn, const std::string& sql) {
  auto r = co_await execute(conn, sql);
  if (!r) co_return r.error();
  co_return Result<void>{};
}

SchemaRecord bookkeeping_schema(Backend) { return SchemaRecord{bookkeeping_table(), {}, {}}; }

// The bookkeeping table is this runner's own entity; its module path lies outside every
// application's.
const Registrar bookkeeping_registrar{"orm::migration::schema_migrations", &bookkeeping_schema};

// One fixed key for every run, so that two runs against one database serialise.
constexpr std::int64_t advisory_lock_key = 0x6f726d5f6d696772;  // "orm_migr"

// Whole seconds since the Unix epoch; the fraction is cut off.
std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

asio::awaitable<Result<void>> run_in(pg::Connection& conn, const MigrationList& migrations, const RunOptions& options) {
  SchemaManager manager(conn);
  // Waits until any other run's transaction has ended, and is released by the commit or rollback,
  // so there is no unlock. It must come before the table check and the version read, or two runs
  // could both find the same migration pending.
  if (auto r = co_await execute_void(conn, "SELECT pg_advisory_xact_lock(" + std::to_string(advisory_lock_key) + ")");
      !r)
    co_return r;
  // Created only where it is missing: a run with nothing pending then writes nothing, and so
  // succeeds also through a read-only session (a standby, default_transaction_read_only).
  auto present = co_await manager.has_table(options.table);
  if (!present) co_return present.error();
  if (!*present) {
    auto table = bookkeeping_table(options.table);
    // Still useful after the check: something that does not take the lock may create the table in
    // between.
    table.if_not_exists = true;
    if (auto r = co_await manager.create_table(table); !r) co_return r;
  }

  const std::string quoted = quote_identifier(options.table);
  auto rows = co_await execute(conn, "SELECT \"version\", \"applied_at\" FROM " + quoted + " ORDER BY \"version\" ASC");
  if (!rows) co_return rows.error();
  std::vector<std::string> recorded;
  // The dereference relies on version never being NULL, which bookkeeping_table() declares.
  for (int i = 0; i < rows->rows(); ++i) recorded.emplace_back(*rows->raw(i, 0));

  // Collects every recorded version that the list lacks, one line each, so that a single error
  // names them all. This happens before any migration runs.
  std::string missing;
  for (const std::string& version : recorded) {
    const bool known =
        std::any_of(migrations.begin(), migrations.end(), [&](const auto& m) { return m->name() == version; });
    if (known) continue;
    if (!missing.empty()) missing += '\n';
    missing += "Migration file of version '" + version +
               "' is missing, this migration has been applied but its file is missing";
  }
  if (!missing.empty()) co_return Error{Error::Kind::custom, std::move(missing), {}};

  // The optional hook sees the versions as they were read, before any migration of this run; its
  // failure ends the run.
  if (options.prepare) {
    if (auto r = co_await options.prepare(manager, recorded); !r) co_return r;
  }

  const std::string insert = "INSERT INTO " + quoted + " (\"version\", \"applied_at\") VALUES ($1, $2)";
  for (const auto& m : migrations) {
    // Pending migrations run in list order. Names must be unique in the list: recorded is not
    // extended here, so a repeated name would run again and its insert would then break the key on
    // version.
    if (std::find(recorded.begin(), recorded.end(), m->name()) != recorded.end()) continue;
    if (auto r = co_await m->up(manager); !r) co_return r;
    try {
      // Written in the migration's own transaction, so that the change and its record persist
      // together or not at all, provided the migration does not end the transaction itself.
      co_await conn.query(insert, m->name(), now_seconds());
    } catch (const pg::Error& e) {
      co_return from_pg(e);
    }
  }
  co_return Result<void>{};
}

}  // namespace

schema::CreateTable bookkeeping_table(std::string_view table) {
  schema::CreateTable t;
  t.table = std::string(table);
  t.columns = {schema::column("version", SqlType::varchar).notnull().key(),
               schema::column("applied_at", SqlType::bigint).notnull()};
  return t;
}

asio::awaitable<Result<void>> SchemaManager::create_table(const schema::CreateTable& stmt) {
  co_return co_await execute_void(*conn_, stmt.to_sql());
}

asio::awaitable<Result<void>> SchemaManager::alter_table(const schema::AlterTable& stmt) {
  co_return co_await execute_void(*conn_, stmt.to_sql());
}

asio::awaitable<Result<void>> SchemaManager::drop_table(const schema::DropTable& stmt) {
  co_return co_await execute_void(*conn_, stmt.to_sql());
}

asio::awaitable<Result<void>> SchemaManager::execute_unprepared(std::string_view sql) {
  co_return co_await execute_void(*conn_, std::string(sql));
}

// Looks only in the current schema and skips views. The name is bound as a value and compared
// exactly, case included, which agrees with the quoted identifiers used elsewhere.
asio::awaitable<Result<bool>> SchemaManager::has_table(std::string_view table) {
  try {
    auto r = co_await conn_->query(
        "SELECT COUNT(*) AS c FROM information_schema.tables "
        "WHERE table_schema = current_schema() AND table_type = 'BASE TABLE' AND table_name = $1",
        table);
    if (r.rows() == 0) co_return Error{Error::Kind::custom, "Failed to check table exists", {}};
    co_return r.get<std::int64_t>(0, 0) > 0;
  } catch (const pg::Error& e) {
    co_return from_pg(e);
  }
}

asio::awaitable<Result<void>> up(const pg::Pool& pool, const MigrationList& migrations, RunOptions options) {
  pg::PooledConnection conn;
  try {
    conn = co_await pool.acquire();
  } catch (const pg::Error& e) {
    co_return from_pg(e);
  }
  // Declared after conn, and so destroyed before it: the transaction never outlives the connection
  // it runs on. The optional lets it be filled inside the try block yet used after it.
  std::optional<pg::Transaction> tx;
  try {
    tx.emplace(co_await pg::Transaction::begin(conn));
  } catch (const pg::Error& e) {
    co_return from_pg(e);
  }
  auto result = co_await run_in(*conn, migrations, options);
  // A failed commit replaces the successful result, since nothing can then be reported as applied.
  try {
    if (result) {
      co_await tx->commit();
    } else {
      co_await tx->rollback();
    }
  } catch (const pg::Error& e) {
    // After a failed run its own error is the one to report, not the rollback's.
    if (result) co_return from_pg(e);
  }
  co_return result;
}

}  // namespace orm::migration
