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

}  // namespace orm
