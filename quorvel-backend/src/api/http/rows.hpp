#pragma once

#include <http/handler.hpp>
#include <http/response.hpp>
#include <json/writer.hpp>
#include <orm/orm.hpp>
#include <pg/pg.hpp>

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the read endpoints share: running one statement on the pool, writing result rows
// in a Model's JSON form straight from the result text, and ending a request whose read
// failed.
namespace api::http {

// Ends the request without an answer; "<context>: <error>" goes to standard error.
::http::Outcome fail(std::string_view context, const orm::Error& error);
inline constexpr std::string_view db_query_failed = "DB Query should not fail";

// Writes rows of a result in the JSON form of the Model whose columns are given, without
// building Models: integers, texts and integer arrays are checked and copied from the
// result text. A row that does not fit the Model (a required column missing or NULL, a
// value that does not decode) makes write() return false, with nothing usable written.
class RowWriter {
 public:
  RowWriter(const pg::Result& result, std::span<const orm::ColumnInfo> columns);

  // {"column":value,...}
  bool write(json::writer& w, int row);
  // [row, row, ...] for every row of the result.
  bool write_all(json::writer& w);
  // Makes room in the writer's buffer for `rows` rows, so that the answer grows in one step:
  // a chain of ever larger reallocations costs far more than the writing.
  void reserve(json::writer& w, int rows) const;
  // Whether the row fits the Model, writing nothing.
  bool fits(int row);

 private:
  bool visit(json::writer* w, int row);

  const pg::Result& result_;
  std::span<const orm::ColumnInfo> columns_;
  std::vector<int> index_;  // result column of each Model column, -1 when missing
};

// Whether `text` is an integer[] value as PostgreSQL writes it, each element a 32-bit integer.
bool is_integer_array(std::string_view text);

// The reason a result does not fit Model M, as the row reader of the entity words it.
template <class M>
orm::Error row_error(const pg::Result& result) {
  auto rows = orm::from_query_results<M>(result);
  if (!rows) return rows.error();
  return orm::Error{orm::Error::Kind::type, "Result rows do not fit the entity", {}};
}

// Writes every row of `result` as a JSON array of M, or gives the reason they do not fit.
template <class M>
orm::Result<void> write_rows(json::writer& w, const pg::Result& result) {
  RowWriter rows(result, orm::columns_of<M>);
  if (!rows.write_all(w)) return row_error<M>(result);
  return {};
}

// The first row of `result` as an M object, or null when there is none.
template <class M>
orm::Result<void> write_row_or_null(json::writer& w, const pg::Result& result) {
  if (result.rows() == 0) {
    w.null();
    return {};
  }
  RowWriter rows(result, orm::columns_of<M>);
  if (!rows.write(w, 0)) return row_error<M>(result);
  return {};
}

// The answer to a read of M rows: 200 with all of them as a JSON array, or, when the read
// failed or a row does not fit, the end of the request.
template <class M>
::http::Outcome rows_answer(const orm::Result<pg::Result>& rows) {
  if (!rows) return fail(db_query_failed, rows.error());
  std::string body;
  json::writer w(body);
  if (auto written = write_rows<M>(w, *rows); !written) return fail(db_query_failed, written.error());
  return ::http::json(std::move(body));
}

// The same for a lookup of one row: 200 with its object, or with null when there is none.
template <class M>
::http::Outcome row_or_null_answer(const orm::Result<pg::Result>& rows) {
  if (!rows) return fail(db_query_failed, rows.error());
  std::string body;
  json::writer w(body);
  if (auto written = write_row_or_null<M>(w, *rows); !written) return fail(db_query_failed, written.error());
  return ::http::json(std::move(body));
}

// Reads column `name` of every row as T (T as pg::Result::get takes it).
template <class T>
orm::Result<std::vector<T>> column_values(const pg::Result& result, std::string_view name) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  try {
    const int c = result.column_index(name);
    if (c < 0) return orm::Error{orm::Error::Kind::type, "Missing value for column '" + std::string(name) + "'", {}};
    for (int r = 0; r < result.rows(); ++r) out.push_back(result.get<T>(r, c));
  } catch (const pg::Error& e) {
    return orm::from_pg(e);
  }
  return out;
}

}  // namespace api::http
