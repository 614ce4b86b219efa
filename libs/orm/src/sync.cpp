/*
 * Brings a database up to the schemas that a registry prefix selects: it reads the current
 * schema's tables and columns, creates missing tables, then adds missing columns to tables that
 * were there before. It does not drop or retype anything. Creations and alterations share one
 * transaction, with the commit after the last of them.
 */
#include "orm/sync.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "orm/migration.hpp"

namespace orm {

namespace {

using Tables = std::map<std::string, std::set<std::string>, std::less<>>;

// Missing tables in an order where every referenced table comes first (as far as the
// references allow; a cycle keeps the registry order).
std::vector<const SchemaRecord*> creation_order(const std::vector<SchemaRecord>& records, const Tables& existing) {
  // The pointers refer into records, which must outlive the result.
  std::vector<const SchemaRecord*> pending;
  for (const auto& r : records) {
    if (!existing.contains(r.table.table)) pending.push_back(&r);
  }
  std::vector<const SchemaRecord*> out;
  std::set<std::string> made;
  while (!pending.empty()) {
    auto ready = std::find_if(pending.begin(), pending.end(), [&](const SchemaRecord* r) {
      return std::all_of(r->table.foreign_keys.begin(), r->table.foreign_keys.end(), [&](const auto& k) {
        // Only a reference to another table still pending holds a table back; self-references and
        // tables already present do not. With parts before items in the registry and parts
        // referencing items, the first pass picks items.
        const bool waits = k.to_table != r->table.table && !made.contains(k.to_table) &&
                           std::any_of(pending.begin(), pending.end(),
                                       [&](const SchemaRecord* p) { return p->table.table == k.to_table; });
        return !waits;
      });
    });
    // Taking the first one guarantees progress, so the loop ends even on a cycle.
    if (ready == pending.end()) ready = pending.begin();
    made.insert((*ready)->table.table);
    out.push_back(*ready);
    pending.erase(ready);
  }
  return out;
}

}  // namespace

boost::asio::awaitable<Result<void>> sync_schema(const pg::Pool& pool, const Registry& registry,
                                                 std::string_view prefix) {
  try {
    auto conn = co_await pool.acquire();
    auto schema_row = co_await conn.query("SELECT current_schema()");
    const std::string schema = schema_row.get<std::optional<std::string>>(0, 0).value_or("");
    // The left join keeps a table without columns, with a NULL column name, so it still gets an
    // entry and is not created again.
    auto columns = co_await conn.query(
        "SELECT t.table_name, c.column_name FROM information_schema.tables t "
        "LEFT JOIN information_schema.columns c ON c.table_schema = t.table_schema AND c.table_name = t.table_name "
        "WHERE t.table_schema = $1 AND t.table_type = 'BASE TABLE'",
        schema);
    Tables existing;
    for (int i = 0; i < columns.rows(); ++i) {
      auto& cols = existing[columns.get<std::string>(i, 0)];
      if (auto c = columns.get<std::optional<std::string>>(i, 1)) cols.insert(std::move(*c));
    }

    const std::vector<SchemaRecord> records = registry.select(prefix, Backend::postgres);
    if (records.empty()) co_return Result<void>{};

    auto tx = co_await pg::Transaction::begin(conn);
    migration::SchemaManager manager(*conn);
    for (const SchemaRecord* r : creation_order(records, existing)) {
      // Returning here skips the commit, so no partial schema is committed.
      if (auto res = co_await manager.create_table(r->table); !res) co_return res.error();
    }
    for (const SchemaRecord& r : records) {
      // existing is not updated by the loop above, so tables just created are skipped here.
      auto found = existing.find(r.table.table);
      if (found == existing.end()) continue;
      auto alter = schema::alter_table(r.table.table);
      for (schema::ColumnDef c : r.table.columns) {
        if (found->second.contains(c.name)) continue;
        // A column added to a table that has rows cannot become its key.
        c.primary_key = false;
        alter.add_column(std::move(c));
      }
      if (alter.changes.empty()) continue;
      if (auto res = co_await manager.alter_table(alter); !res) co_return res.error();
    }
    co_await tx.commit();
  } catch (const pg::Error& e) {
    co_return from_pg(e);
  }
  co_return Result<void>{};
}

}  // namespace orm
