#pragma once

#include "orm/model.hpp"

#include <json/writer.hpp>
#include <pg/pg.hpp>

#include <span>
#include <string_view>
#include <vector>

// The fast path of an entity's JSON form for read answers: rows written straight from a
// result's text, beside write_json (orm/json.hpp), which writes Models.
namespace orm {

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

}  // namespace orm
