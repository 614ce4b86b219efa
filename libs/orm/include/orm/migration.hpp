#pragma once
// Schema migrations: a Migration changes the schema through a SchemaManager bound to the
// run's transaction; the runner applies the pending ones of an ordered list and records
// each in its bookkeeping table.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <pg/pg.hpp>

#include "orm/error.hpp"
#include "orm/schema.hpp"

namespace orm::migration {

namespace asio = boost::asio;

// Runs schema statements on one connection (the run's transaction). Each call renders its
// statement, runs it and gives success or the server's error ("Execution Error: ...").
class SchemaManager {
 public:
  explicit SchemaManager(pg::Connection& conn) : conn_(&conn) {}

  asio::awaitable<Result<void>> create_table(const schema::CreateTable& stmt);
  asio::awaitable<Result<void>> alter_table(const schema::AlterTable& stmt);
  asio::awaitable<Result<void>> drop_table(const schema::DropTable& stmt);
  // SQL text as it stands, unprepared, in one request (it may hold several statements).
  asio::awaitable<Result<void>> execute_unprepared(std::string_view sql);
  // Whether a base table of this name exists in the current schema.
  asio::awaitable<Result<bool>> has_table(std::string_view table);

  pg::Connection& connection() const { return *conn_; }

 private:
  pg::Connection* conn_;
};

class Migration {
 public:
  virtual ~Migration() = default;
  virtual std::string_view name() const = 0;
  virtual asio::awaitable<Result<void>> up(SchemaManager& manager) const = 0;
  virtual asio::awaitable<Result<void>> down(SchemaManager& manager) const = 0;
};

using MigrationList = std::vector<std::shared_ptr<const Migration>>;

// The file name of a path without folders and extension: a migration's name is the stem
// of its own unit, file_stem(__FILE__).
constexpr std::string_view file_stem(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const auto dot = path.find('.');
  if (dot != std::string_view::npos) path = path.substr(0, dot);
  return path;
}

// The bookkeeping table ("version" varchar primary key, "applied_at" bigint seconds).
inline constexpr std::string_view default_table = "schema_migrations";
schema::CreateTable bookkeeping_table(std::string_view table = default_table);

struct RunOptions {
  std::string table = std::string(default_table);
  // Runs in the run's transaction after the recorded versions are read and checked, before
  // the first pending migration; it receives the recorded versions.
  std::function<asio::awaitable<Result<void>>(SchemaManager&, const std::vector<std::string>&)> prepare;
};

// Applies every pending migration of the list in list order, all in one transaction that
// starts with a transaction-level advisory lock (so that concurrent runs against one
// database apply each migration once). Fails with "Custom Error: Migration file of version
// '...' is missing, ..." for recorded versions that are not in the list, or with the first
// failing statement's error; on any failure nothing of the run remains. The bookkeeping table
// is created only where it is missing, so that a run with nothing pending writes nothing.
asio::awaitable<Result<void>> up(const pg::Pool& pool, const MigrationList& migrations, RunOptions options = {});

}  // namespace orm::migration
