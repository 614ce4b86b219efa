#pragma once
// Shared pieces of the database package's PostgreSQL tests: a pool runner and catalog
// snapshots of the current schema.

#include <string>

#include <orm/orm.hpp>
#include <testsupport/pg_cluster.hpp>
#include <testsupport/pool_runner.hpp>

#include "quorvel_db/migration/migrator.hpp"

namespace dbtest {

namespace asio = boost::asio;

// Columns of every table in public: table, column, type, NOT NULL, default, identity.
inline const char* const columns_sql =
    "SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull::text,"
    " coalesce(pg_get_expr(d.adbin, d.adrelid), ''), a.attidentity::text"
    " FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace"
    " LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum"
    " WHERE n.nspname = 'public' AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped"
    " ORDER BY c.relname, a.attnum";

// Keys of every table in public: table, name, kind (p/f), columns, referenced table and
// columns, ON UPDATE and ON DELETE action codes.
inline const char* const constraints_sql =
    "SELECT c.relname, con.conname, con.contype::text,"
    " array_to_string(ARRAY(SELECT a.attname FROM unnest(con.conkey) WITH ORDINALITY k(num, ord)"
    "   JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.num ORDER BY k.ord), ','),"
    " coalesce(r.relname, ''),"
    " array_to_string(ARRAY(SELECT a.attname FROM unnest(con.confkey) WITH ORDINALITY k(num, ord)"
    "   JOIN pg_attribute a ON a.attrelid = con.confrelid AND a.attnum = k.num ORDER BY k.ord), ','),"
    " con.confupdtype::text, con.confdeltype::text"
    " FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace"
    " LEFT JOIN pg_class r ON r.oid = con.confrelid"
    " WHERE n.nspname = 'public' ORDER BY 1, 2";

class DbTest : public testsupport::PgTest {
 protected:
  template <class F>
  auto with_pool(F body) {
    return testsupport::with_pool(params(), std::move(body));
  }

  orm::Result<void> migrate() {
    return with_pool([](const pg::Pool& pool) { return quorvel_db::migration::Migrator::up(pool); });
  }

  // The run with only the first n migrations of the list (the base-table step included).
  orm::Result<void> migrate_first(std::size_t n) {
    auto list = quorvel_db::migration::Migrator::migrations();
    list.resize(n);
    return with_pool([&](const pg::Pool& pool) {
      return orm::migration::up(pool, list, quorvel_db::migration::Migrator::run_options());
    });
  }

  testsupport::Rows schema() {
    auto rows = run(columns_sql);
    auto keys = run(constraints_sql);
    rows.insert(rows.end(), keys.begin(), keys.end());
    return rows;
  }
};

}  // namespace dbtest
