#pragma once
// Column values: what an ActiveModel slot holds and what a statement binds as a parameter.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/traits.hpp"
#include "orm/schema.hpp"

namespace orm {

// The C++ types a field may have, and the column type each maps to. An optional field is
// a column that allows NULL.
template <class T>
struct field_type;
template <>
struct field_type<std::int16_t> {
  static constexpr SqlType sql = SqlType::smallint;
};
template <>
struct field_type<std::int32_t> {
  static constexpr SqlType sql = SqlType::integer;
};
template <>
struct field_type<std::int64_t> {
  static constexpr SqlType sql = SqlType::bigint;
};
template <>
struct field_type<std::string> {
  static constexpr SqlType sql = SqlType::text;
};
template <>
struct field_type<std::vector<std::int16_t>> {
  static constexpr SqlType sql = SqlType::smallint_array;
};
template <>
struct field_type<std::vector<std::int32_t>> {
  static constexpr SqlType sql = SqlType::integer_array;
};
template <>
struct field_type<std::vector<std::int64_t>> {
  static constexpr SqlType sql = SqlType::bigint_array;
};

template <class T>
constexpr SqlType sql_type_of = field_type<typename base::unwrap_optional<T>::type>::sql;

// A value of one column type, or a NULL of that type.
struct Value {
  using Data = std::variant<std::monostate, std::int16_t, std::int32_t, std::int64_t, std::string,
                            std::vector<std::int16_t>, std::vector<std::int32_t>, std::vector<std::int64_t>>;
  SqlType type = SqlType::text;
  Data data;

  bool is_null() const { return std::holds_alternative<std::monostate>(data); }
  friend bool operator==(const Value&, const Value&) = default;
};

template <class T>
Value to_value(T v) {
  if constexpr (base::is_optional<T>::value) {
    if (!v) return Value{sql_type_of<T>, std::monostate{}};
    return Value{sql_type_of<T>, std::move(*v)};
  } else {
    return Value{sql_type_of<T>, std::move(v)};
  }
}

inline Value to_value(const char* s) { return Value{SqlType::text, std::string(s)}; }

}  // namespace orm
