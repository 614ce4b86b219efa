#pragma once

// One member of a described record: read and written by its own codec or by the one its
// description names, an optional member taking null as no value.

#include <map>
#include <string>
#include <type_traits>

#include "base/traits.hpp"
#include "json/describe.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json {

// Specialised for each type in json/codec.hpp.
template <class T>
struct codec;

}  // namespace json

namespace json::detail {

template <class M>
struct is_flatten : std::false_type {};
template <class C, class M, class K>
struct is_flatten<flatten_desc<C, M, K>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class V, class Cmp, class A>
struct is_string_map<std::map<std::string, V, Cmp, A>> : std::true_type {};

template <class Codec, class V>
bool decode_with(reader& r, V& out) {
  if constexpr (std::is_same_v<Codec, own_codec>)
    return codec<V>::decode(r, out);
  else
    return Codec::decode(r, out);
}
template <class Codec, class V>
void write_with(writer& w, const V& v) {
  if constexpr (std::is_same_v<Codec, own_codec>)
    codec<V>::write(w, v);
  else
    Codec::write(w, v);
}

template <class C, class M, class K>
bool decode_member(reader& r, C& out, const member_desc<C, M, K>& m) {
  M& field = out.*(m.ptr);
  if constexpr (base::is_optional<M>::value) {
    if (r.peek() == value_kind::null) {
      field.reset();
      return r.read_null();
    }
    if (!field) field.emplace();
    return decode_with<K>(r, *field);
  } else {
    return decode_with<K>(r, field);
  }
}

template <class C, class M, class K>
void write_member(writer& w, const C& v, const member_desc<C, M, K>& m) {
  w.key(m.name);
  const M& field = v.*(m.ptr);
  if constexpr (base::is_optional<M>::value) {
    if (!field)
      w.null();
    else
      write_with<K>(w, *field);
  } else {
    write_with<K>(w, field);
  }
}

template <class M>
constexpr bool member_required() {
  if constexpr (is_flatten<M>::value)
    return false;
  else
    return !base::is_optional<typename M::type>::value;
}

}  // namespace json::detail
