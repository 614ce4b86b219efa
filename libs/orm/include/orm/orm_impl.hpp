#pragma once
// Definitions of the per-Model templates declared in orm/row.hpp and orm/json.hpp. Include
// this only in an entity's own unit, followed by QUORVEL_ORM_INSTANTIATE_ENTITY(Entity).

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <type_traits>
#include <vector>

#include "orm/orm.hpp"

// In the entity's unit: compiles its row reader, JSON form and ActiveModel, and registers the
// entity in the global registry while the program loads.
#define QUORVEL_ORM_INSTANTIATE_ENTITY(E)    \
  QUORVEL_ORM_ENTITY_TEMPLATES_(template, E) \
  template struct orm::EntityRegistration<E>;

namespace orm {
namespace detail {

template <class M>
using ColumnIndexes = std::array<int, column_count<M>>;

template <class M>
ColumnIndexes<M> column_indexes(const pg::Result& result, std::string_view prefix) {
  ColumnIndexes<M> idx{};
  std::string name;
  for (std::size_t i = 0; i < idx.size(); ++i) {
    const std::string_view field = columns_of<M>[i].name;
    if (prefix.empty()) {
      idx[i] = result.column_index(field);
    } else {
      name.assign(prefix);
      name.append(field);
      idx[i] = result.column_index(name);
    }
  }
  return idx;
}

// The common text forms, decoded inline with the client's public fast decoders: this runs
// once per value of every row read. The rare forms (arrays with explicit bounds) and anything
// malformed go to the client's own decoder, whose error is then the read's error.
template <class T>
[[gnu::always_inline]] inline bool decode_text(std::string_view text, T& out) {
  if constexpr (std::is_integral_v<T>) {
    return pg::decode_integer(text, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.assign(text);
    return true;
  } else {
    return pg::decode_braced_array(text, out);
  }
}

// Decodes one value into `out`; what the fast path does not take goes to the client, which
// decodes it or throws its own error, so that the error passes on unchanged.
template <class T>
[[gnu::noinline]] void decode_by_client(const pg::Result& result, int row, int column, T& out) {
  out = result.get<T>(row, column);
}

template <class T>
[[gnu::always_inline]] inline void decode_into(const pg::Result& result, int row, int column, std::string_view text,
                                               T& out) {
  if (!decode_text(text, out)) [[unlikely]]
    decode_by_client(result, row, column, out);
}

// Reads one row into `model` (default-constructed by the caller). Returns the error, if any.
template <class M>
std::optional<Error> read_into(M& model, const pg::Result& result, int row, const ColumnIndexes<M>& idx) {
  std::array<bool, column_count<M>> present{};
  try {
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<column_count<M>>>([&](auto I) {
      using T = member_type<M, I>;
      const int column = idx[I];
      if (column < 0) return;
      const std::optional<std::string_view> text = result.raw(row, column);
      if (!text) return;
      auto& field = model.*member_at<M, I>::pointer;
      if constexpr (base::is_optional<T>::value) {
        decode_into(result, row, column, *text, field.emplace());
      } else {
        decode_into(result, row, column, *text, field);
      }
      present[I] = true;
    });
  } catch (const pg::Error& e) {
    return from_pg(e);
  }
  // An optional field counts as read even when absent, so only a Model without optional
  // fields can be "all null".
  bool any = false;
  for (std::size_t i = 0; i < present.size(); ++i) any = any || present[i] || columns_of<M>[i].nullable;
  if (!any) return Error{Error::Kind::null_model, "All fields of nested model are null", {}};
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (!present[i] && !columns_of<M>[i].nullable) {
      return Error{Error::Kind::type, "Missing value for column '" + std::string(columns_of<M>[i].name) + "'", {}};
    }
  }
  return std::nullopt;
}

// The null-model error of a nested read becomes a value error.
inline Error not_nullable(Error e) {
  if (e.kind == Error::Kind::null_model) {
    return Error{Error::Kind::type, "A null value was encountered while decoding " + e.text, {}};
  }
  return e;
}

template <class T>
void write_json_value(json::writer& w, const T& v) {
  if constexpr (base::is_optional<T>::value) {
    if (!v)
      w.null();
    else
      write_json_value(w, *v);
  } else if constexpr (std::is_integral_v<T> || std::is_same_v<T, std::string>) {
    w.value(v);
  } else {
    w.begin_array();
    for (auto e : v) w.value(e);
    w.end_array();
  }
}

}  // namespace detail

template <class M>
Result<M> from_query_result_nullable(const pg::Result& result, int row, std::string_view prefix) {
  M model{};
  if (auto e = detail::read_into(model, result, row, detail::column_indexes<M>(result, prefix))) return std::move(*e);
  return model;
}

template <class M>
Result<M> from_query_result(const pg::Result& result, int row, std::string_view prefix) {
  M model{};
  if (auto e = detail::read_into(model, result, row, detail::column_indexes<M>(result, prefix)))
    return detail::not_nullable(std::move(*e));
  return model;
}

template <class M>
Result<std::vector<M>> from_query_results(const pg::Result& result) {
  const auto idx = detail::column_indexes<M>(result, {});
  std::vector<M> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  for (int r = 0; r < result.rows(); ++r) {
    if (auto e = detail::read_into(out.emplace_back(), result, r, idx)) return detail::not_nullable(std::move(*e));
  }
  return out;
}

namespace detail {

// The model's member names as the JSON writer writes them, made once.
template <class M>
const std::array<std::string, column_count<M>>& quoted_keys() {
  static const std::array<std::string, column_count<M>> keys = [] {
    std::array<std::string, column_count<M>> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = json::quoted_key(columns_of<M>[i].name);
    return out;
  }();
  return keys;
}

}  // namespace detail

template <class M>
void write_json_members(json::writer& w, const M& model) {
  const auto& keys = detail::quoted_keys<M>();
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<column_count<M>>>([&](auto I) {
    w.written_key(keys[I]);
    detail::write_json_value(w, model.*detail::member_at<M, I>::pointer);
  });
}

template <class M>
void write_json(json::writer& w, const M& model) {
  w.begin_object();
  write_json_members(w, model);
  w.end_object();
}

template <class M>
std::string to_json(const M& model) {
  std::string out;
  json::writer w(out);
  write_json(w, model);
  return out;
}

}  // namespace orm
