/*
 * Builds SQL from fragments that keep text and bound values apart, renders them into statements
 * with numbered parameters, and runs these through the database client. Conditions and select
 * parts nest freely because numbering happens once, in render(), after everything is joined.
 * Execution goes to the caller's connection when the Db holds one, and otherwise to the pool.
 * Client exceptions become error results here, and an update that returns no row is reported as an
 * error as well.
 */
#include "orm/query.hpp"

#include <charconv>

#include "orm/orm.hpp"

namespace orm {

// Text joins a preceding text part, so a new part starts only at the beginning or after a value.
Fragment& Fragment::sql(std::string_view text) {
  if (!parts_.empty() && std::holds_alternative<std::string>(parts_.back())) {
    std::get<std::string>(parts_.back()).append(text);
  } else {
    parts_.emplace_back(std::string(text));
  }
  return *this;
}

Fragment& Fragment::identifier(std::string_view name) { return sql(quote_identifier(name)); }

Fragment& Fragment::value(Value v) {
  parts_.emplace_back(std::move(v));
  return *this;
}

// The other fragment must not be this one, as its parts are read while this one grows.
Fragment& Fragment::append(const Fragment& other) {
  for (const Part& p : other.parts_) {
    if (const auto* s = std::get_if<std::string>(&p))
      sql(*s);
    else
      parts_.push_back(p);
  }
  return *this;
}

// Values are numbered from left to right. The value is stored before the size is read, so the
// first is $1: text, value, text, value gives "a" = $1 AND "b" = $2. The same value used twice
// takes two parameters.
Statement render(const Fragment& f) {
  Statement out;
  for (const Fragment::Part& p : f.parts()) {
    if (const auto* s = std::get_if<std::string>(&p)) {
      out.sql += *s;
    } else {
      out.params.push_back(std::get<Value>(p));
      out.sql += '$';
      out.sql += std::to_string(out.params.size());
    }
  }
  return out;
}

Condition Condition::always() { return Condition(Fragment("TRUE")); }

// Each side gets its own parentheses, as AND binds tighter than OR: without them, (a OR b) AND c
// would be read as a OR (b AND c).
Condition operator&&(const Condition& a, const Condition& b) {
  Fragment f("(");
  f.append(a.fragment_).sql(") AND (").append(b.fragment_).sql(")");
  return Condition(std::move(f));
}

Condition operator||(const Condition& a, const Condition& b) {
  Fragment f("(");
  f.append(a.fragment_).sql(") OR (").append(b.fragment_).sql(")");
  return Condition(std::move(f));
}

Condition operator!(const Condition& a) {
  Fragment f("NOT (");
  f.append(a.fragment_).sql(")");
  return Condition(std::move(f));
}

namespace detail {

// The operator is written as it stands, so it must come from code and bring any spaces it needs;
// only the column is quoted and only the value is bound.
Condition compare(std::string_view column, std::string_view op, Value v) {
  Fragment f;
  f.identifier(column).sql(op).value(std::move(v));
  return Condition(std::move(f));
}

Condition in_values(std::string_view column, std::vector<Value> values) {
  // PostgreSQL rejects an empty IN list. FALSE keeps the meaning: nothing matches, and the
  // negation matches every row.
  if (values.empty()) return Condition(Fragment("FALSE"));
  Fragment f;
  f.identifier(column).sql(" IN (");
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) f.sql(", ");
    f.value(std::move(values[i]));
  }
  f.sql(")");
  return Condition(std::move(f));
}

// The subquery's values keep their place among the outer ones, so render() numbers them correctly
// without any shifting here.
Condition in_fragment(std::string_view column, const Fragment& sub) {
  Fragment f;
  f.identifier(column).sql(" IN (").append(sub).sql(")");
  return Condition(std::move(f));
}

Condition null_test(std::string_view column, bool is_null) {
  Fragment f;
  f.identifier(column).sql(is_null ? " IS NULL" : " IS NOT NULL");
  return Condition(std::move(f));
}

// Both bounds are included; a low bound above the high one matches nothing.
Condition between(std::string_view column, Value low, Value high) {
  Fragment f;
  f.identifier(column).sql(" BETWEEN ").value(std::move(low)).sql(" AND ").value(std::move(high));
  return Condition(std::move(f));
}

namespace {

// An empty list means all columns in the entity's order. Otherwise the entries are indexes into
// def.columns, must be in range, and set the output order.
void append_columns(Fragment& f, const EntityDef& def, const std::vector<std::size_t>& which) {
  if (which.empty()) {
    for (std::size_t i = 0; i < def.columns.size(); ++i) {
      if (i) f.sql(", ");
      f.identifier(def.columns[i].name);
    }
    return;
  }
  for (std::size_t i = 0; i < which.size(); ++i) {
    if (i) f.sql(", ");
    f.identifier(def.columns[which[i]].name);
  }
}

// Paging values beyond the signed 64-bit range are sent as they are; the server then
// refuses the statement instead of reading a wrapped-around number.
Value paging_value(std::uint64_t n) { return Value{SqlType::bigint, std::to_string(n)}; }

// Names the columns instead of using *, so that extra columns in the database do not reach the
// answer.
std::string returning_list(const EntityDef& def) {
  std::string out = " RETURNING ";
  for (std::size_t i = 0; i < def.columns.size(); ++i) {
    if (i) out += ", ";
    append_identifier(out, def.columns[i].name);
  }
  return out;
}

// Chooses by the type actually held, not by the value's SqlType. That is what lets paging_value()
// send a number as decimal text while calling it a bigint.
void bind(pg::Params& params, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          params.add_null();
        else
          params.add(x);
      },
      v.data);
}

// The statement's values as the client's bound parameters.
pg::Params params_of(const Statement& stmt) {
  pg::Params params;
  for (const Value& v : stmt.params) bind(params, v);
  return params;
}

}  // namespace

Fragment SelectParts::fragment(bool with_order_and_paging) const {
  Fragment f("SELECT ");
  append_columns(f, *entity, columns);
  f.sql(" FROM ").identifier(entity->table_name);
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    f.sql(i == 0 ? " WHERE " : " AND ");
    // A lone condition needs no parentheses. With several, an OR inside one would otherwise split
    // the AND chain.
    const bool wrap = conditions.size() > 1;
    if (wrap) f.sql("(");
    f.append(conditions[i].fragment());
    if (wrap) f.sql(")");
  }
  if (!with_order_and_paging) return f;
  for (std::size_t i = 0; i < order.size(); ++i) {
    f.sql(i == 0 ? " ORDER BY " : ", ");
    f.identifier(entity->columns[order[i].first].name).sql(order[i].second == Order::asc ? " ASC" : " DESC");
  }
  // Presence decides, not the number: a limit of 0 is written and returns no rows.
  if (limit) f.sql(" LIMIT ").value(paging_value(*limit));
  if (offset) f.sql(" OFFSET ").value(paging_value(*offset));
  return f;
}

// Leaves out order and paging, so the count covers all matching rows and not just one page. The
// alias num_items is the name run_count() looks up.
Fragment SelectParts::count_fragment() const {
  Fragment f("SELECT COUNT(*) AS num_items FROM (");
  f.append(fragment(false)).sql(") AS sub_query");
  return f;
}

// The statement is taken by value, so its text stays alive in the coroutine across each
// suspension. A connection borrowed from the pool is held until the query has finished.
asio::awaitable<Result<pg::Result>> run(Db db, Statement stmt) {
  try {
    pg::Params params = params_of(stmt);
    if (pg::Connection* conn = db.connection()) co_return co_await conn->query_params(stmt.sql, std::move(params));
    auto conn = co_await db.pool()->acquire();
    co_return co_await conn.query_params(stmt.sql, std::move(params));
  } catch (const pg::Error& e) {
    co_return from_pg(e);
  }
}

// On a given connection this is a plain run(). From a pool the statement goes as a pipeline of
// one, whose single entry is the answer; run_pipeline() fills that entry even when the whole call
// fails.
asio::awaitable<Result<pg::Result>> read(Db db, Statement stmt) {
  if (db.connection()) co_return co_await run(std::move(db), std::move(stmt));
  // A named list, not a braced one in the co_await (GCC 12: see orm/query.hpp).
  std::vector<Statement> stmts;
  stmts.push_back(std::move(stmt));
  auto res = co_await run_pipeline(std::move(db), std::move(stmts));
  co_return std::move(res[0]);
}

namespace {

// Moves the SQL text out of the statements but leaves the vector's length alone, which
// run_pipeline() relies on when it reports a failure.
std::vector<pg::Query> queries_of(std::vector<Statement>& stmts) {
  std::vector<pg::Query> queries;
  queries.reserve(stmts.size());
  for (Statement& stmt : stmts) {
    pg::Params params = params_of(stmt);
    queries.push_back({std::move(stmt.sql), std::move(params)});
  }
  return queries;
}

// Keeps the order of the statements, and a failed one becomes an error entry without hiding the
// results of the others.
std::vector<Result<pg::Result>> results_of(std::vector<std::variant<pg::Result, pg::Error>>& results) {
  std::vector<Result<pg::Result>> out;
  out.reserve(results.size());
  for (auto& r : results) {
    if (auto* res = std::get_if<pg::Result>(&r))
      out.emplace_back(std::move(*res));
    else
      out.emplace_back(from_pg(std::get<pg::Error>(r)));
  }
  return out;
}

}  // namespace

// Two levels of failure: a statement's own error sits in its entry, while an exception for the
// pipeline as a whole is copied into every entry. Callers can therefore index the answer by
// statement in both cases.
asio::awaitable<std::vector<Result<pg::Result>>> run_pipeline(Db db, std::vector<Statement> stmts) {
  try {
    std::vector<pg::Query> queries = queries_of(stmts);
    std::vector<std::variant<pg::Result, pg::Error>> results;
    if (pg::Connection* conn = db.connection()) {
      results = co_await conn->pipeline(std::move(queries));
    } else {
      results = co_await db.pool()->pipeline(std::move(queries));
    }
    co_return results_of(results);
  } catch (const pg::Error& e) {
    // Nothing of the pipeline can be trusted: every statement reports the failure.
    std::vector<Result<pg::Result>> out;
    for (std::size_t i = 0; i < stmts.size(); ++i) out.emplace_back(from_pg(e));
    co_return out;
  }
}

asio::awaitable<Result<std::pair<pg::PooledConnection, std::vector<Result<pg::Result>>>>> acquire_with(
    const pg::Pool& pool, pg::Priority priority, std::vector<Statement> stmts) {
  try {
    // The outer error means that no connection was handed over; errors of single statements stay
    // in the list beside the connection.
    auto [conn, results] = co_await pool.acquire_with(priority, queries_of(stmts));
    co_return std::pair{std::move(conn), results_of(results)};
  } catch (const pg::Error& e) {
    co_return from_pg(e);
  }
}

}  // namespace detail

// The connection and the callback are held by reference and must live until the awaited call ends.
// Only pg::Error becomes a result; any other exception thrown by the callback passes through.
asio::awaitable<Result<void>> read_rows(pg::Connection& conn, Statement stmt,
                                        const std::function<void(const pg::Result&)>& row) {
  try {
    co_await conn.query_rows(stmt.sql, detail::params_of(stmt), row);
    co_return Result<void>{};
  } catch (const pg::Error& e) {
    co_return from_pg(e);
  }
}

asio::awaitable<Result<pg::PooledConnection>> acquire(const pg::Pool& pool, pg::Priority priority) {
  try {
    co_return co_await pool.acquire(priority);
  } catch (const pg::Error& e) {
    co_return from_pg(e);
  }
}

asio::awaitable<Result<pg::Transaction>> begin(pg::Connection& conn) {
  try {
    co_return co_await pg::Transaction::begin(conn);
  } catch (const pg::Error& e) {
    co_return from_pg(e);
  }
}

namespace {

pg::Query query_of(Statement stmt) {
  pg::Params params = detail::params_of(stmt);
  return pg::Query{std::move(stmt.sql), std::move(params)};
}

// A write's outcome: its result, or the error, with update()'s check for an update that
// matched no row.
Result<pg::Result> outcome(const Write& w, std::variant<pg::Result, pg::Error> r) {
  if (auto* e = std::get_if<pg::Error>(&r)) return from_pg(*e);
  auto& res = std::get<pg::Result>(r);
  // Only updates must return a row. An insert with ON CONFLICT DO NOTHING may rightly return none.
  if (w.update && res.rows() == 0)
    return Error{Error::Kind::record_not_updated, w.select_only ? "no row matches the key" : "no row was updated", {}};
  return std::move(res);
}

}  // namespace

// The outer error means there is no transaction. Otherwise the caller receives it even when the
// first write failed, with that failure in the inner result, and has to check both.
asio::awaitable<Result<std::pair<pg::Transaction, Result<pg::Result>>>> begin_with(pg::Connection& conn, Write first) {
  try {
    // Passes a copy of the statement, so that first is still whole when outcome() reads its flags.
    auto [tx, r] = co_await pg::Transaction::begin_with(conn, query_of(first.statement));
    Result<pg::Result> out = outcome(first, std::move(r));
    co_return std::pair<pg::Transaction, Result<pg::Result>>(std::move(tx), std::move(out));
  } catch (const pg::Error& e) {
    co_return from_pg(e);
  }
}

asio::awaitable<Result<void>> commit_after(pg::Transaction& tx, std::vector<Write> writes) {
  try {
    std::vector<pg::Query> queries;
    queries.reserve(writes.size());
    for (const Write& w : writes) queries.push_back(query_of(w.statement));
    auto results = co_await tx.commit_after(std::move(queries));
    // Results are matched to writes by position, and the first failure in list order is the one
    // returned.
    for (std::size_t i = 0; i < results.size(); ++i) {
      auto r = outcome(writes[i], std::move(results[i]));
      if (!r) co_return r.error();
    }
    co_return Result<void>();
  } catch (const pg::Error& e) {
    co_return from_pg(e);
  }
}

asio::awaitable<Result<void>> commit(pg::Transaction& tx) {
  try {
    co_await tx.commit();
    co_return Result<void>();
  } catch (const pg::Error& e) {
    co_return from_pg(e);
  }
}

namespace detail {

asio::awaitable<Result<std::int64_t>> run_count(Db db, Statement stmt) {
  auto res = co_await detail::read(std::move(db), std::move(stmt));
  if (!res) co_return res.error();
  try {
    // Reading the column can throw as well, so this stands inside the try block although the query
    // has already succeeded.
    co_return res->get<std::int64_t>(0, res->column_index("num_items"));
  } catch (const pg::Error& e) {
    co_return from_pg(e);
  }
}

// Slots run parallel to def.columns. Column names and values grow in two fragments in the same
// loop, so their order always agrees: with the first of three slots not set, the result is ("b",
// "c") VALUES ($1, $2). A slot in any state but not_set must hold a value, as it is dereferenced.
Result<Statement> insert_statement(const EntityDef& def, std::vector<Slot> slots, OnConflict on_conflict) {
  Fragment f("INSERT INTO ");
  f.identifier(def.table_name);
  Fragment values;
  std::size_t written = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].state == SlotState::not_set) continue;
    f.sql(written == 0 ? " (" : ", ").identifier(def.columns[i].name);
    values.sql(written == 0 ? " VALUES (" : ", ").value(std::move(*slots[i].value));
    ++written;
  }
  if (written == 0) {
    // SQL has no empty column list, so a row made only of defaults needs this form.
    f.sql(" DEFAULT VALUES");
  } else {
    f.sql(")").append(values).sql(")");
  }
  // A conflicting row is then skipped and RETURNING yields nothing for it, so callers must expect
  // an empty result.
  if (on_conflict == OnConflict::do_nothing) f.sql(" ON CONFLICT DO NOTHING");
  f.sql(returning_list(def));
  return render(f);
}

// Builds the WHERE part first, so that a missing key value fails before anything else is done. It
// is appended last and numbered by render(): SET "b" = $1 WHERE "id" = $2. The entity must have a
// primary key, since without one there would be no WHERE and every row would be updated.
Result<Statement> update_statement(const EntityDef& def, const std::vector<Slot>& slots, bool& select_only) {
  Fragment key;
  for (std::size_t n = 0; n < def.primary_key.size(); ++n) {
    const std::size_t i = def.primary_key[n];
    if (slots[i].state == SlotState::not_set) {
      return Error{Error::Kind::custom,
                   "update of " + std::string(def.table_name) + " without a value for key column '" +
                       std::string(def.columns[i].name) + "'",
                   {}};
    }
    key.sql(n == 0 ? " WHERE " : " AND ").identifier(def.columns[i].name).sql(" = ").value(*slots[i].value);
  }
  Fragment f("UPDATE ");
  f.identifier(def.table_name);
  std::size_t written = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Only slots marked set are written, not those that merely hold a value. Key columns are left
    // out even when set, as they select the row.
    if (slots[i].state != SlotState::set || def.in_primary_key(i)) continue;
    f.sql(written == 0 ? " SET " : ", ").identifier(def.columns[i].name).sql(" = ").value(*slots[i].value);
    ++written;
  }
  // Tells the caller which form was built, so that the error for a missing row can be worded to
  // match.
  select_only = written == 0;
  if (select_only) {
    // Nothing to write: read the row back, so that a missing row still fails.
    Fragment s("SELECT ");
    append_columns(s, def, {});
    s.sql(" FROM ").identifier(def.table_name).append(key);
    return render(s);
  }
  f.append(key).sql(returning_list(def));
  return render(f);
}

// Both statement forms return the matched row, so zero rows means that the key matched nothing.
// outcome() makes the same check for writes sent with a transaction's begin or commit; keep the
// two in step.
asio::awaitable<Result<pg::Result>> run_update(Db db, Statement stmt, bool select_only) {
  auto res = co_await detail::run(std::move(db), std::move(stmt));
  if (res && res->rows() == 0) {
    co_return Error{Error::Kind::record_not_updated, select_only ? "no row matches the key" : "no row was updated", {}};
  }
  co_return res;
}

}  // namespace detail
}  // namespace orm
