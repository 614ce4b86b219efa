#pragma once
// The JSON form of a Model: one pair per field in field order, keyed by the column name;
// integers as numbers, texts as strings, lists as arrays, an absent optional as null.
// Defined in orm/orm_impl.hpp and compiled once per Model in the entity's unit.

#include <string>

#include <json/writer.hpp>

namespace orm {

// {"field":value,...}
template <class M>
std::string to_json(const M& model);

// The same object, written as the writer's next value.
template <class M>
void write_json(json::writer& w, const M& model);

// Only the pairs, into an object the caller has begun (a Model embedded flat).
template <class M>
void write_json_members(json::writer& w, const M& model);

// A Model inside a record described for the JSON library, in the Model's JSON form: a member
// described with json::member_as<orm::json_row> is written as the object, a flattened one
// (json::flatten_as<orm::json_row>) as its pairs in the record's own object. Written only.
struct json_row {
  template <class M>
  static void write(json::writer& w, const M& model) {
    write_json(w, model);
  }
  template <class M>
  static void write_members(json::writer& w, const M& model) {
    write_json_members(w, model);
  }
};

}  // namespace orm
