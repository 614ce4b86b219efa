#include "api/events/store.hpp"

namespace api::events {

namespace detail {

orm::Statement insert_or_ignore_statement(const orm::EntityDef& def, std::vector<orm::Slot> slots) {
  orm::Fragment f("INSERT INTO ");
  f.identifier(def.table_name);
  orm::Fragment values(" VALUES (");
  orm::Fragment returning(" RETURNING ");
  for (std::size_t i = 0; i < def.columns.size(); ++i) {
    const char* sep = i == 0 ? "" : ", ";
    f.sql(i == 0 ? " (" : ", ").identifier(def.columns[i].name);
    values.sql(sep).value(std::move(*slots[i].value));
    returning.sql(sep).identifier(def.columns[i].name);
  }
  f.sql(")").append(values).sql(") ON CONFLICT DO NOTHING").append(returning);
  return orm::render(f);
}

}  // namespace detail

boost::asio::awaitable<orm::Result<pg::PooledConnection>> borrow(pg::Pool pool) {
  try {
    co_return co_await pool.acquire();
  } catch (const pg::Error& e) {
    co_return orm::from_pg(e);
  }
}

std::string failure(std::string_view what, const orm::Error& error) {
  std::string out(what);
  out += ": ";
  out += error.message();
  return out;
}

}  // namespace api::events
