// pg::Result: a view of libpq's PGresult, which it owns. One of the connection wrapper's
// files, the only ones that call libpq.
#include "pg/pg.hpp"

#include <libpq-fe.h>

namespace pg {

Result::Result(pg_result* res) noexcept
    : res_(res), rows_(res ? PQntuples(res) : 0), columns_(res ? PQnfields(res) : 0) {}

void Result::Deleter::operator()(pg_result* res) const noexcept { PQclear(res); }

std::string_view Result::column_name(int column) const {
  if (column < 0 || column >= columns_) return {};
  return PQfname(res_.get(), column);
}

int Result::column_index(std::string_view name) const noexcept {
  for (int c = 0; c < columns_; ++c)
    if (name == PQfname(res_.get(), c)) return c;
  return -1;
}

std::uint32_t Result::column_type(int column) const noexcept {
  if (column < 0 || column >= columns_) return 0;
  return PQftype(res_.get(), column);
}

bool Result::is_null(int row, int column) const noexcept {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return true;
  return PQgetisnull(res_.get(), row, column) != 0;
}

std::optional<std::string_view> Result::raw(int row, int column) const noexcept {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return std::nullopt;
  PGresult* r = res_.get();
  // A text-format value ends at its NUL (no text value holds one), and only an empty text
  // may be NULL: one call into libpq for most values rather than three.
  const char* value = PQgetvalue(r, row, column);
  if (*value == '\0') return PQgetisnull(r, row, column) ? std::nullopt : std::optional<std::string_view>("");
  return std::string_view(value);
}

void Result::throw_bad_value(int row, int column, bool null) const {
  if (column < 0 || column >= columns_)
    throw Error(Error::Kind::usage,
                "no column " + std::to_string(column) + " in a result of " + std::to_string(columns_) + " columns");
  if (row < 0 || row >= rows_)
    throw Error(Error::Kind::usage,
                "no row " + std::to_string(row) + " in a result of " + std::to_string(rows_) + " rows");
  std::string where = "column \"" + std::string(column_name(column)) + "\" of row " + std::to_string(row);
  if (null) throw Error(Error::Kind::usage, where + " is NULL");
  throw Error(Error::Kind::usage, where + " does not hold a value of the requested type");
}

std::int64_t Result::affected_rows() const noexcept {
  if (!res_) return 0;
  std::int64_t n = 0;
  detail::decode(PQcmdTuples(res_.get()), n);
  return n;
}

std::string_view Result::command_tag() const noexcept {
  if (!res_) return {};
  return PQcmdStatus(res_.get());
}

}  // namespace pg
