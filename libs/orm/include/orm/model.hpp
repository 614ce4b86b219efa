#pragma once
// A Model is a plain record described once with QUORVEL_ORM_MODEL (Boost.Describe). From that
// description come its column list (names, types, nullability, in field order), its Column
// enumeration, its ActiveModel, the row reader, the parameter binding and the JSON form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "orm/value.hpp"

// Describes `Model` (its public fields, in declaration order) and declares the matching
// enumeration `Column` with one enumerator per field. A field whose name would clash with a
// C++ keyword carries a trailing underscore (`new_`), which its column name drops ("new").
#define QUORVEL_ORM_MODEL(Model, Column, ...)      \
  BOOST_DESCRIBE_STRUCT(Model, (), (__VA_ARGS__))  \
  enum class Column : std::size_t { __VA_ARGS__ }; \
  Model* orm_model_of(Column);                     \
  Column orm_column_of(Model*);

namespace orm {

struct ColumnInfo {
  std::string_view name;
  SqlType type;
  bool nullable;
};

namespace detail {

template <class M>
using members = boost::describe::describe_members<M, boost::describe::mod_public>;

template <class M, std::size_t I>
using member_at = boost::mp11::mp_at_c<members<M>, I>;

template <class M, std::size_t I>
using member_type = std::remove_cvref_t<decltype(std::declval<M&>().*member_at<M, I>::pointer)>;

constexpr std::string_view column_name_of(const char* member) {
  std::string_view name(member);
  if (!name.empty() && name.back() == '_') name.remove_suffix(1);
  return name;
}

}  // namespace detail

template <class M>
constexpr std::size_t column_count = boost::mp11::mp_size<detail::members<M>>::value;

template <class M>
constexpr std::array<ColumnInfo, column_count<M>> make_columns() {
  std::array<ColumnInfo, column_count<M>> out{};
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<column_count<M>>>([&](auto I) {
    using T = detail::member_type<M, I>;
    out[I] =
        ColumnInfo{detail::column_name_of(detail::member_at<M, I>::name), sql_type_of<T>, base::is_optional<T>::value};
  });
  return out;
}

// The columns of a Model, in field order.
template <class M>
inline constexpr std::array<ColumnInfo, column_count<M>> columns_of = make_columns<M>();

template <class C>
using model_of_column = std::remove_pointer_t<decltype(orm_model_of(std::declval<C>()))>;

template <class M>
using column_of_model = decltype(orm_column_of(static_cast<M*>(nullptr)));

template <class C>
constexpr const ColumnInfo& column_info(C c) {
  return columns_of<model_of_column<C>>[static_cast<std::size_t>(c)];
}

template <class C>
constexpr std::string_view column_name(C c) {
  return column_info(c).name;
}

enum class SlotState : std::uint8_t { not_set, unchanged, set };

// What get and take give: the slot's state and, unless not set, its content.
struct Slot {
  SlotState state = SlotState::not_set;
  std::optional<Value> value;
};

// The write-side twin of a Model: one slot per field, each not set, unchanged (as loaded,
// not written by an update) or set (to be written).
template <class M>
class ActiveModel {
 public:
  using Model = M;
  using Column = column_of_model<M>;
  static constexpr std::size_t size = column_count<M>;

  ActiveModel() { states_.fill(SlotState::not_set); }
  // Every slot unchanged.
  explicit ActiveModel(M model) : model_(std::move(model)) { states_.fill(SlotState::unchanged); }

  // Puts a value into a slot as set: `am.set<Column::driver_ids>(ids)`.
  template <auto C, class V>
  void set(V&& value) {
    static_assert(std::is_same_v<decltype(C), Column>, "column of another entity");
    constexpr std::size_t i = static_cast<std::size_t>(C);
    model_.*detail::member_at<M, i>::pointer = std::forward<V>(value);
    states_[i] = SlotState::set;
  }

  SlotState state(Column c) const { return states_[static_cast<std::size_t>(c)]; }

  Slot get(Column c) const {
    const std::size_t i = static_cast<std::size_t>(c);
    if (states_[i] == SlotState::not_set) return {};
    return Slot{states_[i], boost::mp11::mp_with_index<size>(
                                i, [&](auto I) { return to_value(model_.*detail::member_at<M, I>::pointer); })};
  }

  Slot take(Column c) {
    const std::size_t i = static_cast<std::size_t>(c);
    if (states_[i] == SlotState::not_set) return {};
    const SlotState state = states_[i];
    states_[i] = SlotState::not_set;
    return Slot{state, boost::mp11::mp_with_index<size>(
                           i, [&](auto I) { return to_value(std::move(model_.*detail::member_at<M, I>::pointer)); })};
  }

 private:
  M model_{};
  std::array<SlotState, size> states_{};
};

}  // namespace orm
