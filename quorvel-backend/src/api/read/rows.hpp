#pragma once

#include "api/errors.hpp"

#include <http/handler.hpp>
#include <http/response.hpp>
#include <json/writer.hpp>
#include <orm/orm.hpp>
#include <orm/row_writer.hpp>
#include <pg/pg.hpp>

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the read endpoints share: running one statement on the pool, writing result rows
// in a Model's JSON form straight from the result text, and ending a request whose read
// failed.
namespace api::read {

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
  orm::RowWriter rows(result, orm::columns_of<M>);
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
  orm::RowWriter rows(result, orm::columns_of<M>);
  if (!rows.write(w, 0)) return row_error<M>(result);
  return {};
}

// The answer to a read of M rows: 200 with all of them as a JSON array, or, when the read
// failed or a row does not fit, the end of the request.
template <class M>
http::Outcome rows_answer(const orm::Result<pg::Result>& rows) {
  if (!rows) return abort_request(query_failed, rows.error());
  std::string body;
  json::writer w(body);
  if (auto written = write_rows<M>(w, *rows); !written) return abort_request(query_failed, written.error());
  return http::json(std::move(body));
}

// The same for a lookup of one row: 200 with its object, or with null when there is none.
template <class M>
http::Outcome row_or_null_answer(const orm::Result<pg::Result>& rows) {
  if (!rows) return abort_request(query_failed, rows.error());
  std::string body;
  json::writer w(body);
  if (auto written = write_row_or_null<M>(w, *rows); !written) return abort_request(query_failed, written.error());
  return http::json(std::move(body));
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

}  // namespace api::read
