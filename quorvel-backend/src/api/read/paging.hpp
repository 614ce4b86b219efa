#pragma once

#include "api/read/rows.hpp"
#include "app_state.hpp"
#include "shared_types/values.hpp"

#include <http/handler.hpp>
#include <openapi/openapi.hpp>
#include <orm/orm.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace api::read {

// Rows already written as a JSON array of Row in its JSON form.
template <class Row>
struct JsonRows {
  std::string text = "[]";
};

// A paged answer: the rows of one page and the paging block.
// {"data":[...],"pagination":{"page":"<n>","limit":"<n>","last":"<n>"|null}}
template <class Row>
struct PaginatedResult {
  JsonRows<Row> data;
  shared_types::Pagination pagination;

  // Its documentation component over rows of Row ("PaginatedResult_Vec_" and the row's
  // component name) and the components that refers to; defined in paging_doc.cpp for the
  // rows that are paged.
  static std::string schema_name();
  static openapi::Schema compose();
  static void schemas(openapi::SchemaList& out);
};

template <class Row>
std::string to_json(const PaginatedResult<Row>& result) {
  std::string out;
  out.reserve(result.data.text.size() + 80);
  out += "{\"data\":";
  out += result.data.text;
  out += ",\"pagination\":";
  out += shared_types::to_json(result.pagination);
  out += '}';
  return out;
}

// Page size: 1 for a limit of 0, else the limit but at most 1000.
std::uint64_t page_size(std::uint64_t limit);
// The OFFSET of a page, or nullopt when page * size does not fit the signed 64-bit range
// that the database takes.
std::optional<std::int64_t> page_offset(std::uint64_t page, std::uint64_t size);
// The number of the last page of `items` items, or nullopt when there is no page at all.
std::optional<std::uint64_t> last_page(std::uint64_t items, std::uint64_t size);

namespace detail {
// Runs the page read (when the offset fits) and then the count read of one listing.
boost::asio::awaitable<http::Outcome> read_page(const pg::Pool& pool, std::optional<orm::Statement> page,
                                                  orm::Statement count, shared_types::Pagination pagination,
                                                  orm::Error (*row_error)(const pg::Result&),
                                                  std::span<const orm::ColumnInfo> columns);
}  // namespace detail

// Answers one page of `listing` (its conditions and order set; no limit or offset) as a
// PaginatedResult: the page read first, then the count read over the same conditions.
// `requested` is the query's paging block; the answer reports the requested page, the
// page size used and the last page. A failed read ends the request without an answer.
template <class E>
boost::asio::awaitable<http::Outcome> paginate(const pg::Pool& pool, orm::Select<E> listing,
                                                 const shared_types::Pagination& requested) {
  const std::uint64_t size = page_size(requested.limit);
  std::optional<orm::Statement> page;
  if (auto offset = page_offset(requested.page, size)) {
    orm::Select<E> paged = listing;
    paged.limit(size).offset(static_cast<std::uint64_t>(*offset));
    page = paged.statement();
  }
  shared_types::Pagination answered{requested.page, size, std::nullopt};
  return detail::read_page(pool, std::move(page), listing.count_statement(), answered, &row_error<typename E::Model>,
                           orm::columns_of<typename E::Model>);
}

}  // namespace api::read
