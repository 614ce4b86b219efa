#pragma once
// Selects, inserts and updates through entities. SQL text is built only from the entity
// descriptions; every value travels as a bound parameter.
//
//   auto page = co_await orm::find<events::Entity>()
//                   .filter(orm::eq(events::Column::season_id, season))
//                   .filter(orm::overlaps(events::Column::driver_ids, std::vector<std::int16_t>{driver}))
//                   .order_by(events::Column::id, orm::Order::desc)
//                   .limit(100).offset(0)
//                   .all(pool);                       // Result<std::vector<events::Model>>
//   auto stored = co_await orm::insert<laps::Entity>(pool, laps::ActiveModel(lap));
//   events::ActiveModel am(event);
//   am.set<events::Column::driver_ids>(ids);
//   auto updated = co_await orm::update<events::Entity>(pool, am);   // writes driver_ids only
//
// GCC 12, the compiler this tree is built with, mishandles some temporaries made inside a
// co_await expression, the arguments of the call it awaits included: an aggregate built there
// (a Model, braced or in parentheses) and a lambda whose captures have destructors are
// destroyed twice, and a braced list there (`{a, b}` for a std::vector or an initializer_list
// parameter) may not compile ("array used as initializer"). Temporaries of classes with
// constructors, and results of calls, are fine. Build such a value in a named variable first,
// then co_await with it.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <pg/pg.hpp>

#include "orm/entity.hpp"
#include "orm/error.hpp"
#include "orm/model.hpp"
#include "orm/row.hpp"
#include "orm/value.hpp"

namespace orm {

namespace asio = boost::asio;

// Where a statement runs: a pool (a connection is borrowed for the statement) or a
// connection the caller holds, e.g. inside a transaction.
class Db {
 public:
  Db(const pg::Pool& pool) : pool_(pool) {}             // NOLINT: implicit on purpose
  Db(pg::Connection& conn) : conn_(&conn) {}            // NOLINT
  Db(pg::PooledConnection& conn) : conn_(&*conn) {}     // NOLINT
  Db(pg::Transaction& tx) : conn_(&tx.connection()) {}  // NOLINT

  const std::optional<pg::Pool>& pool() const { return pool_; }
  pg::Connection* connection() const { return conn_; }

 private:
  std::optional<pg::Pool> pool_;
  pg::Connection* conn_ = nullptr;
};

// SQL text with bound values in between; the values become $1, $2, ... when rendered.
class Fragment {
 public:
  using Part = std::variant<std::string, Value>;

  Fragment() = default;
  explicit Fragment(std::string sql) { parts_.emplace_back(std::move(sql)); }

  Fragment& sql(std::string_view text);
  Fragment& identifier(std::string_view name);
  Fragment& value(Value v);
  Fragment& append(const Fragment& other);

  bool empty() const { return parts_.empty(); }
  const std::vector<Part>& parts() const { return parts_; }

 private:
  std::vector<Part> parts_;
};

struct Statement {
  std::string sql;
  std::vector<Value> params;
  friend bool operator==(const Statement&, const Statement&) = default;  // the same text and values
};

Statement render(const Fragment& f);

// A condition over one entity's columns. Conditions combine with && and ||.
class Condition {
 public:
  // The condition that holds for every row.
  static Condition always();

  explicit Condition(Fragment f) : fragment_(std::move(f)) {}
  const Fragment& fragment() const { return fragment_; }

  friend Condition operator&&(const Condition& a, const Condition& b);
  friend Condition operator||(const Condition& a, const Condition& b);
  friend Condition operator!(const Condition& a);

 private:
  Fragment fragment_;
};

namespace detail {
Condition compare(std::string_view column, std::string_view op, Value v);
Condition in_values(std::string_view column, std::vector<Value> values);
Condition in_fragment(std::string_view column, const Fragment& sub);
Condition null_test(std::string_view column, bool is_null);
Condition between(std::string_view column, Value low, Value high);
}  // namespace detail

template <class C, class V>
Condition eq(C c, V v) {
  return detail::compare(column_name(c), " = ", to_value(std::move(v)));
}
template <class C, class V>
Condition ne(C c, V v) {
  return detail::compare(column_name(c), " <> ", to_value(std::move(v)));
}
template <class C, class V>
Condition lt(C c, V v) {
  return detail::compare(column_name(c), " < ", to_value(std::move(v)));
}
template <class C, class V>
Condition le(C c, V v) {
  return detail::compare(column_name(c), " <= ", to_value(std::move(v)));
}
template <class C, class V>
Condition gt(C c, V v) {
  return detail::compare(column_name(c), " > ", to_value(std::move(v)));
}
template <class C, class V>
Condition ge(C c, V v) {
  return detail::compare(column_name(c), " >= ", to_value(std::move(v)));
}
template <class C, class V>
Condition between(C c, V low, V high) {
  return detail::between(column_name(c), to_value(std::move(low)), to_value(std::move(high)));
}
template <class C>
Condition is_null(C c) {
  return detail::null_test(column_name(c), true);
}
template <class C>
Condition is_not_null(C c) {
  return detail::null_test(column_name(c), false);
}
// Array column shares an element with the list (PostgreSQL "&&").
template <class C, class T>
Condition overlaps(C c, std::vector<T> list) {
  return detail::compare(column_name(c), " && ", to_value(std::move(list)));
}
// Array column holds every element of the list (PostgreSQL "@>").
template <class C, class T>
Condition contains(C c, std::vector<T> list) {
  return detail::compare(column_name(c), " @> ", to_value(std::move(list)));
}
// The column's value is one of the list; an empty list matches nothing.
template <class C, class T>
Condition in(C c, const std::vector<T>& values) {
  std::vector<Value> vs;
  vs.reserve(values.size());
  for (const auto& v : values) vs.push_back(to_value(v));
  return detail::in_values(column_name(c), std::move(vs));
}

enum class Order { asc, desc };

// The first row of a raw result as a Model, or none.
template <class M>
Result<std::optional<M>> first_row(const Result<pg::Result>& res) {
  if (!res) return res.error();
  if (res->rows() == 0) return std::optional<M>{};
  auto m = from_query_result<M>(*res, 0);
  if (!m) return m.error();
  return std::optional<M>(std::move(*m));
}

// Every row of a raw result as Models.
template <class M>
Result<std::vector<M>> all_rows(const Result<pg::Result>& res) {
  if (!res) return res.error();
  return from_query_results<M>(*res);
}

// What an insert does with a row whose key (or another unique value) is stored already: fail
// (insert), or write nothing and return no row (insert_or_ignore).
enum class OnConflict { fail, do_nothing };

namespace detail {

struct SelectParts {
  const EntityDef* entity = nullptr;
  std::vector<std::size_t> columns;  // empty: every column, in column order
  std::vector<Condition> conditions;
  std::vector<std::pair<std::size_t, Order>> order;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;

  // SELECT <columns> FROM <table> [WHERE ...] [ORDER BY ...] [LIMIT ...] [OFFSET ...]
  Fragment fragment(bool with_order_and_paging = true) const;
  // SELECT COUNT(*) AS num_items FROM (<select without order, limit, offset>) AS sub_query
  Fragment count_fragment() const;
};

asio::awaitable<Result<pg::Result>> run(Db db, Statement stmt);
// run() for a select: on a pool the statement goes out with the connection's check (see
// pg::Pool::pipeline), so it may run twice.
asio::awaitable<Result<pg::Result>> read(Db db, Statement stmt);
asio::awaitable<Result<std::int64_t>> run_count(Db db, Statement stmt);
// Sends the statements in one round trip; each runs as if alone after the one before, and
// a failing one does not stop the others. The results in order.
asio::awaitable<std::vector<Result<pg::Result>>> run_pipeline(Db db, std::vector<Statement> stmts);
// pg::Pool::acquire_with, with the failures as values.
asio::awaitable<Result<std::pair<pg::PooledConnection, std::vector<Result<pg::Result>>>>> acquire_with(
    const pg::Pool& pool, pg::Priority priority, std::vector<Statement> stmts);

template <class M>
asio::awaitable<Result<std::vector<M>>> run_all(Db db, Statement stmt) {
  co_return all_rows<M>(co_await detail::read(std::move(db), std::move(stmt)));
}

template <class M>
asio::awaitable<Result<std::optional<M>>> run_one(Db db, Statement stmt) {
  co_return first_row<M>(co_await detail::read(std::move(db), std::move(stmt)));
}

template <class... T, std::size_t... I>
std::tuple<T...> read_tuple(const pg::Result& res, int row, std::index_sequence<I...>) {
  return std::tuple<T...>{res.get<T>(row, static_cast<int>(I))...};
}

template <class... T>
asio::awaitable<Result<std::vector<std::tuple<T...>>>> run_tuples(Db db, Statement stmt) {
  auto res = co_await detail::read(std::move(db), std::move(stmt));
  if (!res) co_return res.error();
  std::vector<std::tuple<T...>> out;
  out.reserve(static_cast<std::size_t>(res->rows()));
  try {
    for (int r = 0; r < res->rows(); ++r) out.push_back(read_tuple<T...>(*res, r, std::index_sequence_for<T...>{}));
  } catch (const pg::Error& e) {
    co_return from_pg(e);
  }
  co_return out;
}

// Insert and update statements from an ActiveModel's slots (see insert / update).
Result<Statement> insert_statement(const EntityDef& def, std::vector<Slot> slots,
                                   OnConflict on_conflict = OnConflict::fail);
Result<Statement> update_statement(const EntityDef& def, const std::vector<Slot>& slots, bool& select_only);

template <class M>
std::vector<Slot> take_all(ActiveModel<M>& am) {
  std::vector<Slot> slots;
  slots.reserve(ActiveModel<M>::size);
  for (std::size_t i = 0; i < ActiveModel<M>::size; ++i)
    slots.push_back(am.take(static_cast<typename ActiveModel<M>::Column>(i)));
  return slots;
}

template <class M>
std::vector<Slot> get_all(const ActiveModel<M>& am) {
  std::vector<Slot> slots;
  slots.reserve(ActiveModel<M>::size);
  for (std::size_t i = 0; i < ActiveModel<M>::size; ++i)
    slots.push_back(am.get(static_cast<typename ActiveModel<M>::Column>(i)));
  return slots;
}

asio::awaitable<Result<pg::Result>> run_update(Db db, Statement stmt, bool select_only);

}  // namespace detail

template <class E>
class Select {
 public:
  using Model = typename E::Model;
  using Column = typename E::Column;

  Select() { parts_.entity = &entity_def<E>(); }

  // Conditions given one after another are joined by AND, in that order.
  Select& filter(Condition c) {
    parts_.conditions.push_back(std::move(c));
    return *this;
  }
  Select& order_by(Column c, Order o = Order::asc) {
    parts_.order.emplace_back(static_cast<std::size_t>(c), o);
    return *this;
  }
  Select& limit(std::uint64_t n) {
    parts_.limit = n;
    return *this;
  }
  Select& offset(std::uint64_t n) {
    parts_.offset = n;
    return *this;
  }
  // Selects only these columns (read them with tuples<...>() or use as a sub-select).
  Select& columns(std::initializer_list<Column> cs) {
    for (auto c : cs) parts_.columns.push_back(static_cast<std::size_t>(c));
    return *this;
  }

  asio::awaitable<Result<std::vector<Model>>> all(Db db) const {
    return detail::run_all<Model>(std::move(db), render(parts_.fragment()));
  }
  // The first row (the statement gets LIMIT 1), or none.
  asio::awaitable<Result<std::optional<Model>>> one(Db db) const {
    return detail::run_one<Model>(std::move(db), one_statement());
  }
  asio::awaitable<Result<std::int64_t>> count(Db db) const {
    return detail::run_count(std::move(db), render(parts_.count_fragment()));
  }
  // Rows of the selected columns as tuples, read by position: tuples<std::int64_t, std::optional<std::int16_t>>.
  template <class... T>
  asio::awaitable<Result<std::vector<std::tuple<T...>>>> tuples(Db db) const {
    return detail::run_tuples<T...>(std::move(db), render(parts_.fragment()));
  }

  Fragment fragment() const { return parts_.fragment(); }
  Statement statement() const { return render(parts_.fragment()); }
  // The statement of one(): LIMIT 1.
  Statement one_statement() const {
    auto p = parts_;
    p.limit = 1;
    return render(p.fragment());
  }
  Statement count_statement() const { return render(parts_.count_fragment()); }

 private:
  detail::SelectParts parts_;
};

template <class E>
Select<E> find() {
  return Select<E>();
}

// A rendered select's raw result, for answers written straight from the rows. On a pool it
// goes out with the connection's check, in one write (pg::Pool::pipeline), so only reads.
inline asio::awaitable<Result<pg::Result>> read(Db db, Statement stmt) {
  return detail::read(std::move(db), std::move(stmt));
}
// A rendered select's rows handed to `row` one by one as they arrive (pg::Connection::
// query_rows), for reads of many rows that are worked on as they come. Should the read fail
// after some rows, `row` has had them.
asio::awaitable<Result<void>> read_rows(pg::Connection& conn, Statement stmt,
                                        const std::function<void(const pg::Result&)>& row);
// Raw results of statements sent in one round trip: each runs as if alone after the one
// before, and a failing one does not stop the others. On a pool they may run twice
// (pg::Pool::pipeline), so only reads.
inline asio::awaitable<std::vector<Result<pg::Result>>> run_at_once(Db db, std::vector<Statement> stmts) {
  return detail::run_pipeline(std::move(db), std::move(stmts));
}
// A connection of the pool, for several statements in a row; the failure as a value. Urgent
// borrowers are served before readers (see pg::Priority).
asio::awaitable<Result<pg::PooledConnection>> acquire(const pg::Pool& pool,
                                                      pg::Priority priority = pg::Priority::reader);
// BEGIN on the connection, and COMMIT, with the failures as values. A transaction left
// without commit is rolled back before the connection's next statement (pg::Transaction).
asio::awaitable<Result<pg::Transaction>> begin(pg::Connection& conn);
asio::awaitable<Result<void>> commit(pg::Transaction& tx);

// A write built now and run later, with others in one round trip (begin_with, commit_after).
struct Write {
  Statement statement;
  // An update: one that matches no row fails with Error::record_not_updated, as update() does.
  bool update = false;
  bool select_only = false;
};

// The write insert() (OnConflict::fail) or insert_or_ignore() (OnConflict::do_nothing) would run.
template <class E>
Result<Write> insert_write(ActiveModel<typename E::Model> am, OnConflict on_conflict = OnConflict::fail) {
  auto stmt = detail::insert_statement(entity_def<E>(), detail::take_all(am), on_conflict);
  if (!stmt) return stmt.error();
  return Write{std::move(*stmt)};
}

// The write update() would run.
template <class E>
Result<Write> update_write(const ActiveModel<typename E::Model>& am) {
  bool select_only = false;
  auto stmt = detail::update_statement(entity_def<E>(), detail::get_all(am), select_only);
  if (!stmt) return stmt.error();
  return Write{std::move(*stmt), true, select_only};
}

// BEGIN and `first` in one round trip (pg::Transaction::begin_with): the transaction and the
// rows `first` returned, or its failure. A failed BEGIN is the error.
asio::awaitable<Result<std::pair<pg::Transaction, Result<pg::Result>>>> begin_with(pg::Connection& conn, Write first);
// `writes` and COMMIT in one round trip (pg::Transaction::commit_after). The first write that
// failed is the error (the transaction is then rolled back), else COMMIT's failure; a
// Kind::connection error leaves it unknown whether COMMIT ran.
asio::awaitable<Result<void>> commit_after(pg::Transaction& tx, std::vector<Write> writes);

namespace detail {
// The raw results of one select per entity of E..., in order, as Models.
template <class... E>
std::tuple<Result<std::vector<typename E::Model>>...> rows_of(const std::vector<Result<pg::Result>>& res) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<Result<std::vector<typename E::Model>>...>{all_rows<typename E::Model>(res[I])...};
  }
  (std::index_sequence_for<E...>{});
}
}  // namespace detail

// The rows of several selects, read in one round trip: each runs as if alone, one after
// the other, and a failing one does not stop the others.
template <class... E>
asio::awaitable<std::tuple<Result<std::vector<typename E::Model>>...>> all_of(Db db, const Select<E>&... selects) {
  // A named list (GCC 12: see the top of this file).
  std::vector<Statement> stmts{selects.statement()...};
  co_return detail::rows_of<E...>(co_await detail::run_pipeline(std::move(db), std::move(stmts)));
}

// acquire(), with the rows of `selects` read first on the connection, in one round trip with
// its check (see pg::Pool::acquire_with): the connection, or the failure to get one, and the
// rows, as all_of gives them.
template <class... E>
asio::awaitable<Result<std::pair<pg::PooledConnection, std::tuple<Result<std::vector<typename E::Model>>...>>>>
acquire_with(const pg::Pool& pool, pg::Priority priority, const Select<E>&... selects) {
  std::vector<Statement> stmts{selects.statement()...};
  auto got = co_await detail::acquire_with(pool, priority, std::move(stmts));
  if (!got) co_return got.error();
  co_return std::pair{std::move(got->first), detail::rows_of<E...>(got->second)};
}

// one() of each select, read in one round trip in the same way.
template <class E>
asio::awaitable<std::vector<Result<std::optional<typename E::Model>>>> one_each(Db db,
                                                                                const std::vector<Select<E>>& selects) {
  std::vector<Statement> stmts;
  stmts.reserve(selects.size());
  for (const auto& s : selects) stmts.push_back(s.one_statement());
  auto res = co_await detail::run_pipeline(std::move(db), std::move(stmts));
  std::vector<Result<std::optional<typename E::Model>>> out;
  out.reserve(res.size());
  for (const auto& r : res) out.push_back(first_row<typename E::Model>(r));
  co_return out;
}

// The column's value is among the rows of a sub-select of one column.
template <class C, class E>
Condition in(C c, const Select<E>& sub) {
  return detail::in_fragment(column_name(c), sub.fragment());
}

// Inserts the set and unchanged slots, in column order (not-set slots are left out, so the
// database fills them), and returns the stored row.
template <class E>
asio::awaitable<Result<typename E::Model>> insert(Db db, ActiveModel<typename E::Model> am) {
  auto stmt = detail::insert_statement(entity_def<E>(), detail::take_all(am));
  if (!stmt) co_return stmt.error();
  auto res = co_await detail::run(std::move(db), std::move(*stmt));
  if (!res) co_return res.error();
  co_return from_query_result<typename E::Model>(*res, 0);
}

// Inserts like insert(), unless a row with the same key (or another unique value) is
// stored already: then nothing is written and the answer is nullopt.
template <class E>
asio::awaitable<Result<std::optional<typename E::Model>>> insert_or_ignore(Db db, ActiveModel<typename E::Model> am) {
  auto stmt = detail::insert_statement(entity_def<E>(), detail::take_all(am), OnConflict::do_nothing);
  if (!stmt) co_return stmt.error();
  co_return first_row<typename E::Model>(co_await detail::run(std::move(db), std::move(*stmt)));
}

// Writes the set slots outside the primary key to the row named by the primary-key slots
// and returns the updated row; an update that matches no row is Error::record_not_updated.
template <class E>
asio::awaitable<Result<typename E::Model>> update(Db db, const ActiveModel<typename E::Model>& am) {
  bool select_only = false;
  auto stmt = detail::update_statement(entity_def<E>(), detail::get_all(am), select_only);
  if (!stmt) co_return stmt.error();
  auto res = co_await detail::run_update(std::move(db), std::move(*stmt), select_only);
  if (!res) co_return res.error();
  co_return from_query_result<typename E::Model>(*res, 0);
}

}  // namespace orm
