#pragma once

#include "api/read/rows.hpp"
#include "api/read/since_intake.hpp"
#include "app_state.hpp"
#include "shared_types/values.hpp"
#include "wire_schema.hpp"

#include <http/handler.hpp>
#include <json/codec.hpp>
#include <json/describe.hpp>
#include <openapi/openapi.hpp>
#include <orm/orm.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api::read {

// Rows already written as a JSON array of Row in its JSON form.
template <class Row>
struct JsonRows {
  std::string text = "[]";

  // Written as the text it holds.
  struct text_codec {
    static void write(json::writer& w, const JsonRows& rows) { w.raw(rows.text); }
  };
};

// A paged answer: the rows of one page and the paging block.
// {"data":[...],"pagination":{"page":"<n>","limit":"<n>","last":"<n>"|null}}
template <class Row>
struct PaginatedResult {
  JsonRows<Row> data;
  shared_types::Pagination pagination;
};
template <class Row>
constexpr auto json_record(const PaginatedResult<Row>*) {
  using T = PaginatedResult<Row>;
  return json::record<T>("PaginatedResult", json::member_as<typename JsonRows<Row>::text_codec>("data", &T::data),
                         json::member("pagination", &T::pagination));
}

// The component's name: the generic type's with its argument, a list of rows,
// "PaginatedResult_Vec_" and the row's component name.
template <class Row>
struct paged_name {
  static constexpr std::string_view prefix = "PaginatedResult_Vec_";
  static constexpr std::string_view row = wire_schema::component_name<Row>();
  static constexpr std::array<char, prefix.size() + row.size()> text = [] {
    std::array<char, prefix.size() + row.size()> out{};
    for (std::size_t i = 0; i < prefix.size(); ++i) out[i] = prefix[i];
    for (std::size_t i = 0; i < row.size(); ++i) out[prefix.size() + i] = row[i];
    return out;
  }();
  static constexpr std::string_view value{text.data(), text.size()};
};
// "data" holds a full copy of the row schema rather than a reference to its component.
template <class Row>
openapi::Schema inline_rows(openapi::SchemaList& refs) {
  return openapi::Schema::array(wire_schema::compose<Row>(refs));
}
template <class Row>
constexpr auto schema_component(const PaginatedResult<Row>*) {
  return wire_schema::component(paged_name<Row>::value,
                                wire_schema::shown_with(&PaginatedResult<Row>::data, inline_rows<Row>));
}

template <class Row>
std::string to_json(const PaginatedResult<Row>& result) {
  std::string out;
  out.reserve(result.data.text.size() + 80);
  json::writer w(out);
  json::write(w, result);
  return out;
}

// Page size: 1 for a limit of 0, else the limit but at most 1000.
std::uint64_t page_size(std::uint64_t limit);
// The OFFSET of a page, or nullopt when page * size does not fit the signed 64-bit range
// that the database takes.
std::optional<std::int64_t> page_offset(std::uint64_t page, std::uint64_t size);
// The number of the last page of `items` items, or nullopt when there is no page at all.
std::optional<std::uint64_t> last_page(std::uint64_t items, std::uint64_t size);

// The count reads of listings of rows that only the intake writes, shared by the pages asked
// for while one is under way (as read_since_intake shares a read): the pages of one listing,
// whichever page and size they ask for, read its count once between them.
using SharedCounts = SharedRead<SinceIntake<orm::Statement>, orm::Result<pg::Result>>;
struct CountSharing {
  SharedCounts& counts;
  const FifoLock& intake;
};

namespace detail {
// Runs the page read (when the offset fits) and then the count read of one listing; with
// `sharing`, the count read is shared, and goes to the server beside the page read.
boost::asio::awaitable<http::Outcome> read_page(const pg::Pool& pool, std::optional<orm::Statement> page,
                                                orm::Statement count, shared_types::Pagination pagination,
                                                orm::Error (*row_error)(const pg::Result&),
                                                std::span<const orm::ColumnInfo> columns,
                                                std::optional<CountSharing> sharing);
}  // namespace detail

// Answers one page of `listing` (its conditions and order set; no limit or offset) as a
// PaginatedResult: the page read first, then the count read over the same conditions, shared
// as SharedCounts says when `sharing` is given. `requested` is the query's paging block; the
// answer reports the requested page, the page size used and the last page. A failed read ends
// the request without an answer.
template <class E>
boost::asio::awaitable<http::Outcome> paginate(const pg::Pool& pool, orm::Select<E> listing,
                                               const shared_types::Pagination& requested,
                                               std::optional<CountSharing> sharing = std::nullopt) {
  const std::uint64_t size = page_size(requested.limit);
  std::optional<orm::Statement> page;
  if (auto offset = page_offset(requested.page, size)) {
    orm::Select<E> paged = listing;
    paged.limit(size).offset(static_cast<std::uint64_t>(*offset));
    page = paged.statement();
  }
  shared_types::Pagination answered{requested.page, size, std::nullopt};
  return detail::read_page(pool, std::move(page), listing.count_statement(), answered, &row_error<typename E::Model>,
                           orm::columns_of<typename E::Model>, sharing);
}

}  // namespace api::read
