#pragma once
// Schema statements (CREATE TABLE, ALTER TABLE, DROP TABLE) as plain values, rendered for
// PostgreSQL. Identifiers are always double-quoted; nothing here takes outside input.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orm {

// The column types this layer knows. Arrays are one-dimensional.
enum class SqlType { smallint, integer, bigint, text, varchar, smallint_array, integer_array, bigint_array };

std::string_view sql_name(SqlType type);

enum class ForeignKeyAction { cascade, set_null, set_default, restrict, no_action };

std::string_view sql_name(ForeignKeyAction action);

// Writes an identifier in double quotes, doubling any quote inside it.
void append_identifier(std::string& out, std::string_view name);
std::string quote_identifier(std::string_view name);

namespace schema {

struct ColumnDef {
  std::string name;
  SqlType type = SqlType::text;
  bool not_null = false;
  // An identity column the database fills when an insert gives no value.
  bool auto_increment = false;
  // Marks the column itself as the primary key (single-column keys only).
  bool primary_key = false;
  // A default expression, written as it stands (it comes from code, never from input).
  std::optional<std::string> default_sql;

  ColumnDef& notnull() {
    not_null = true;
    return *this;
  }
  ColumnDef& identity() {
    auto_increment = true;
    return *this;
  }
  ColumnDef& key() {
    primary_key = true;
    return *this;
  }
  ColumnDef& default_value(std::string sql) {
    default_sql = std::move(sql);
    return *this;
  }
};

inline ColumnDef column(std::string name, SqlType type) {
  ColumnDef c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

struct PrimaryKey {
  std::optional<std::string> name;
  std::vector<std::string> columns;
};

struct ForeignKey {
  std::optional<std::string> name;
  std::vector<std::string> from_columns;
  std::string to_table;
  std::vector<std::string> to_columns;
  std::optional<ForeignKeyAction> on_delete;
  std::optional<ForeignKeyAction> on_update;
};

// Both actions CASCADE, the common case of this schema.
ForeignKey foreign_key(std::vector<std::string> from, std::string to_table, std::vector<std::string> to,
                       ForeignKeyAction on_delete = ForeignKeyAction::cascade,
                       ForeignKeyAction on_update = ForeignKeyAction::cascade);

struct CreateTable {
  std::string table;
  bool if_not_exists = false;
  std::vector<ColumnDef> columns;
  std::optional<PrimaryKey> primary_key;
  std::vector<ForeignKey> foreign_keys;

  std::string to_sql() const;
};

struct AddColumn {
  ColumnDef column;
  bool if_not_exists = false;
};
struct DropColumn {
  std::string name;
};
struct AlterColumnType {
  std::string name;
  SqlType type;
};
struct SetNotNull {
  std::string name;
};
struct AddForeignKey {
  ForeignKey key;
};
struct DropConstraint {
  std::string name;
};
using TableChange = std::variant<AddColumn, DropColumn, AlterColumnType, SetNotNull, AddForeignKey, DropConstraint>;

// One ALTER TABLE statement; its changes are separated by ", ".
struct AlterTable {
  std::string table;
  std::vector<TableChange> changes;

  AlterTable& add_column(ColumnDef c, bool if_not_exists = false) {
    changes.emplace_back(AddColumn{std::move(c), if_not_exists});
    return *this;
  }
  AlterTable& drop_column(std::string name) {
    changes.emplace_back(DropColumn{std::move(name)});
    return *this;
  }
  AlterTable& alter_type(std::string name, SqlType type) {
    changes.emplace_back(AlterColumnType{std::move(name), type});
    return *this;
  }
  AlterTable& set_not_null(std::string name) {
    changes.emplace_back(SetNotNull{std::move(name)});
    return *this;
  }
  AlterTable& add_foreign_key(ForeignKey key) {
    changes.emplace_back(AddForeignKey{std::move(key)});
    return *this;
  }
  AlterTable& drop_constraint(std::string name) {
    changes.emplace_back(DropConstraint{std::move(name)});
    return *this;
  }

  std::string to_sql() const;
};

inline AlterTable alter_table(std::string table) { return AlterTable{std::move(table), {}}; }

// A class rather than an aggregate, so that `co_await m.drop_table(DropTable("t"))` is safe
// under GCC 12 (see orm/query.hpp).
struct DropTable {
  explicit DropTable(std::string name, bool if_exists_ = false) : table(std::move(name)), if_exists(if_exists_) {}

  std::string table;
  bool if_exists = false;

  std::string to_sql() const;
};

}  // namespace schema
}  // namespace orm
