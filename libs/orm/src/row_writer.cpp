/*
 * Turns rows of a PostgreSQL result into JSON objects keyed by column name, checking integers,
 * arrays and NULLs against the column's declaration. One routine, visit, does both checking and
 * writing: without a writer it only validates, with one it emits keys and values as it goes.
 * Output goes out before a row is known to fit, so a false return leaves unfinished JSON in the
 * writer.
 */
#include "orm/row_writer.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace orm {

RowWriter::RowWriter(const pg::Result& result, std::span<const orm::ColumnInfo> columns)
    : result_(result), columns_(columns) {
  index_.reserve(columns.size());
  // Looking names up once here spares a lookup per row; index_ runs parallel to columns_, and
  // visit reads a negative entry as a column the result lacks.
  for (const orm::ColumnInfo& c : columns) index_.push_back(result.column_index(c.name));
}

namespace {

// Checks an integer of type T and writes it when `w` is given.
template <class T>
bool integer(json::writer* w, std::string_view text) {
  T v{};
  if (!pg::decode(text, v)) return false;
  if (w) w->value(v);
  return true;
}

// A one-dimensional integer array as PostgreSQL writes it ("{1,2,3}", "{}", or with
// explicit bounds "[0:2]={1,2,3}"), each element checked against T and written as it is
// read when `w` is given; NULL elements and nested arrays do not fit.
template <class T>
bool array(json::writer* w, std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return false;
    text.remove_prefix(eq + 1);
  }
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  text = text.substr(1, text.size() - 2);
  if (w) w->begin_array();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    T v{};
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc()) return false;
    if (w) w->value(v);
    if (next == end) break;
    if (*next != ',') return false;
    p = next + 1;
    // Reached after a comma, so "{1,}" fails here instead of passing as one element.
    if (p == end) return false;
  }
  if (w) w->end_array();
  return true;
}

}  // namespace

// Elements must fit 32 bits: "{}" passes, "{3000000000}" does not.
bool is_integer_array(std::string_view text) { return array<std::int32_t>(nullptr, text); }

bool RowWriter::visit(json::writer* w, int row) {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const orm::ColumnInfo& c = columns_[i];
    if (w) w->key(c.name);
    const std::optional<std::string_view> text = index_[i] < 0 ? std::nullopt : result_.raw(row, index_[i]);
    if (!text) {
      // SQL NULL and a column absent from the result are treated alike: null if the column is
      // nullable, otherwise the row is refused.
      if (!c.nullable) return false;
      if (w) w->null();
      continue;
    }
    bool ok = true;
    switch (c.type) {
      case orm::SqlType::smallint: ok = integer<std::int16_t>(w, *text); break;
      case orm::SqlType::integer: ok = integer<std::int32_t>(w, *text); break;
      case orm::SqlType::bigint: ok = integer<std::int64_t>(w, *text); break;
      case orm::SqlType::text:
      case orm::SqlType::varchar:
        if (w) w->value(*text);
        break;
      case orm::SqlType::smallint_array: ok = array<std::int16_t>(w, *text); break;
      case orm::SqlType::integer_array: ok = array<std::int32_t>(w, *text); break;
      case orm::SqlType::bigint_array: ok = array<std::int64_t>(w, *text); break;
    }
    if (!ok) return false;
  }
  return true;
}

bool RowWriter::fits(int row) { return visit(nullptr, row); }

bool RowWriter::write(json::writer& w, int row) {
  w.begin_object();
  if (!visit(&w, row)) return false;
  w.end_object();
  return true;
}

void RowWriter::reserve(json::writer& w, int rows) const {
  // Keys, quotes and separators, plus a guess at the values from the first row's text.
  std::size_t per_row = 2;
  // For one column "id" whose first value is "7": 2 + (2 + 4) + (1 + 8) = 17 bytes per row. This
  // only sizes the buffer; longer rows still make it grow.
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    per_row += columns_[i].name.size() + 4;
    const auto text = result_.rows() > 0 && index_[i] >= 0 ? result_.raw(0, index_[i]) : std::nullopt;
    per_row += text ? text->size() + 8 : 4;
  }
  std::string& out = w.buffer();
  out.reserve(out.size() + per_row * static_cast<std::size_t>(rows) + 64);
}

// Stops at the first row that does not fit, leaving the array open.
bool RowWriter::write_all(json::writer& w) {
  reserve(w, result_.rows());
  w.begin_array();
  for (int r = 0; r < result_.rows(); ++r)
    if (!write(w, r)) return false;
  w.end_array();
  return true;
}

}  // namespace orm
