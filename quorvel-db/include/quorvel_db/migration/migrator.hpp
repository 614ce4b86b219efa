#pragma once
// The ordered list of the schema migrations, and the run that start-up makes.

#include <boost/asio/awaitable.hpp>
#include <orm/migration.hpp>
#include <pg/pg.hpp>

namespace quorvel_db::migration {

struct Migrator {
  // The eight migrations, oldest first.
  static orm::migration::MigrationList migrations();

  // Applies the pending migrations in one transaction. On a database that has recorded no
  // migration and holds none of the base tables (drivers, tracks, events, laps,
  // event_state_history), the same transaction first creates those five in the layout the
  // first migration expects, so that a fresh database ends up complete.
  static boost::asio::awaitable<orm::Result<void>> up(const pg::Pool& pool);

  // The run's settings: the default bookkeeping table and the base-table step above.
  static orm::migration::RunOptions run_options();
};

}  // namespace quorvel_db::migration
