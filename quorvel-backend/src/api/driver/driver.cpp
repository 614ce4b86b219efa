/*
 * Answers the list of drivers and the lookups by id and by name. The list and the id lookup go
 * through shared_answer, each with its own member of reads_under_way and the intake lock, while
 * the name lookup reads the database directly. Both lookups end in one_driver, which turns the
 * number of rows into the status.
 */
#include "api/driver/driver.hpp"

#include "api/read/rows.hpp"
#include "api/read/since_intake.hpp"
#include "api/reads_under_way.hpp"

#include <quorvel_db/entity/drivers.hpp>
#include <http/query.hpp>
#include <http/response.hpp>
#include <json/writer.hpp>

#include <string>

namespace entity = quorvel_db::entity;

namespace api::driver {

namespace asio = boost::asio;
namespace drivers = entity::drivers;

namespace {

constexpr const char* not_found = "Not Found";

// 200 with the one row that `statement` reads, 404 when there is none, 400 when there are
// several (a name shared by two drivers).
asio::awaitable<http::Outcome> one_driver(pg::Pool db, orm::Statement statement) {
  auto rows = co_await orm::read(db, std::move(statement));
  // A failed read skips both row checks and reaches the last line together with the single-row
  // case, where row_or_null_answer handles either.
  if (rows && rows->rows() == 0) co_return http::bare(http::status::not_found, not_found);
  if (rows && rows->rows() > 1)
    co_return http::bare(http::status::bad_request, "More than one driver with given name exists");
  co_return read::row_or_null_answer<drivers::Model>(rows);
}

asio::awaitable<http::Outcome> all_drivers(pg::Pool db) {
  co_return read::rows_answer<drivers::Model>(co_await orm::read(db, orm::find<drivers::Entity>().statement()));
}

}  // namespace

asio::awaitable<http::Outcome> get_all(AppState state, http::Context& ctx) {
  // The pool is captured by value and passed on as a by-value parameter, so the started coroutine
  // holds its own copy and does not depend on this lambda.
  auto read = [db = state.db] { return all_drivers(db); };
  co_return co_await read::shared_answer(state.reads_under_way->drivers, *state.intake_lock, ctx.query(), read);
}

asio::awaitable<http::Outcome> get_by_id(AppState state, http::Context& ctx) {
  auto id = http::path_param<std::int16_t>(ctx, "driver");
  if (!id) co_return std::move(id.error());
  auto read = [db = state.db, id = *id] {
    // With limit(1) the answer for several drivers cannot arise here; it belongs to the name
    // lookup.
    return one_driver(db, orm::find<drivers::Entity>().filter(orm::eq(drivers::Column::id, id)).limit(1).statement());
  };
  // The key is made from the parsed number, not from the path text, so whatever parses to the same
  // id gets the same key.
  co_return co_await read::shared_answer(state.reads_under_way->driver_by_id, *state.intake_lock, std::to_string(*id),
                                         read);
}

asio::awaitable<http::Outcome> get_by_name(AppState state, http::Context& ctx) {
  auto name = http::path_param<std::string>(ctx, "driver");
  if (!name) co_return std::move(name.error());
  // A stored name cannot hold NUL (the database's text refuses it), so none matches.
  if (name->find('\0') != std::string::npos) co_return http::bare(http::status::not_found, not_found);
  // No limit here: one_driver must see a second row to answer 400 for a shared name instead of
  // picking one of the drivers.
  co_return co_await one_driver(
      state.db, orm::find<drivers::Entity>().filter(orm::eq(drivers::Column::name, std::move(*name))).statement());
}

}  // namespace api::driver
