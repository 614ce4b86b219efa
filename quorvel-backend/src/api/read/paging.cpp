/*
 * Works out page sizes, offsets and last pages, and runs the two reads behind a paged answer.
 * read_page sends the page and the count together, or joins a count that other requests share,
 * then writes the rows and the paging block as one JSON body. Any failed read or unfit row ends
 * the request through abort_request.
 */
#include "api/read/paging.hpp"

#include <http/response.hpp>

#include <boost/asio/this_coro.hpp>

#include <limits>

namespace api::read {

namespace asio = boost::asio;

namespace {
constexpr std::uint64_t max_page_size = 1000;
}

std::uint64_t page_size(std::uint64_t limit) {
  if (limit == 0) return 1;
  return limit < max_page_size ? limit : max_page_size;
}

std::optional<std::int64_t> page_offset(std::uint64_t page, std::uint64_t size) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Dividing first avoids overflow in the product. With size 100, page 92233720368547758 is the
  // last one that fits, and the next gives nullopt.
  if (size != 0 && page > max / size) return std::nullopt;
  return static_cast<std::int64_t>(page * size);
}

std::optional<std::uint64_t> last_page(std::uint64_t items, std::uint64_t size) {
  // Rounds up: 250 items at size 100 make 3 pages, so the last is number 2. `size` must not be 0,
  // which page_size ensures.
  const std::uint64_t pages = items / size + (items % size != 0 ? 1 : 0);
  if (pages == 0) return std::nullopt;
  return pages - 1;
}

namespace detail {

asio::awaitable<http::Outcome> read_page(const pg::Pool& pool, std::optional<orm::Statement> page, orm::Statement count,
                                         shared_types::Pagination pagination,
                                         orm::Error (*row_error)(const pg::Result&),
                                         std::span<const orm::ColumnInfo> columns,
                                         std::optional<CountSharing> sharing) {
  // The page and the count go to the server together; it runs them one after the other. A
  // shared count is joined (or begun) first, so that it goes out beside the page, unless the
  // intake holds its lock: a write may be under way, so the page reads its count alone.
  std::vector<orm::Statement> statements;
  // The page goes in first, since its rows are taken from the front of the results and an unshared
  // count from the back. `page` still tests true after the move.
  if (page) statements.push_back(std::move(*page));
  std::optional<SharedCounts::Joined> shared;
  if (const auto turns = sharing ? shareable_turns(sharing->intake) : std::nullopt) {
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    // Copies the pool and the count, so the shared read does not depend on this request's frame.
    // The copy has to come before `count` is moved on the next line.
    auto read = [pool, count] { return orm::read(pool, count); };
    shared.emplace(sharing->counts.join(SinceIntake<orm::Statement>{std::move(count), *turns}, std::move(read), here));
  } else {
    statements.push_back(std::move(count));
  }
  std::vector<orm::Result<pg::Result>> results;
  if (!statements.empty()) results = co_await orm::run_at_once(pool, std::move(statements));
  std::shared_ptr<const orm::Result<pg::Result>> shared_count;
  if (shared) shared_count = co_await shared->outcome();
  PaginatedResult<void> answer;
  if (page) {
    const auto& rows = results.front();
    if (!rows) co_return abort_request(query_failed, rows.error());
    // Drops the default "[]", as the writer appends to the text. Without a page, that default
    // stays and is the empty list sent.
    answer.data.text.clear();
    json::writer w(answer.data.text);
    if (!orm::RowWriter(*rows, columns).write_all(w)) co_return abort_request(query_failed, row_error(*rows));
  }
  const auto& counted = shared_count ? *shared_count : results.back();
  if (!counted) co_return abort_request(query_failed, counted.error());
  auto items = column_values<std::int64_t>(*counted, "num_items");
  if (!items) co_return abort_request(query_failed, items.error());
  const std::int64_t n = items->empty() ? 0 : items->front();
  pagination.last = last_page(n < 0 ? 0 : static_cast<std::uint64_t>(n), pagination.limit);
  answer.pagination = pagination;
  co_return http::json(to_json(answer));
}

}  // namespace detail

}  // namespace api::read
