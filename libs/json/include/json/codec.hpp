#pragma once

// Typed reading and writing. codec<T> has
//   static bool decode(reader&, T&);          // false: the reader holds the error
//   static void write(writer&, const T&);
// for integers of every width, bool, double, std::string, std::optional, std::vector,
// std::map<std::string, T>, and every type with a description (json/describe.hpp).
//
//   json::result<LapUpdate> r = json::decode<LapUpdate>(body);
//   std::string text = json::to_string(model);

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "base/traits.hpp"
#include "json/describe.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json {

template <class T>
struct codec;

namespace detail {

bool decode_signed(reader& r, std::int64_t min, std::int64_t max, std::string_view what, std::int64_t& out);
bool decode_unsigned(reader& r, std::uint64_t max, std::string_view what, std::uint64_t& out);
bool decode_double(reader& r, double& out);
bool decode_bool(reader& r, bool& out);
bool decode_text(reader& r, std::string& out);
// An enumeration value: a string equal to one of `texts`, or an object with exactly one
// member so named whose value is null or {}.
bool decode_variant_name(reader& r, const std::string_view* texts, std::size_t n, std::size_t& index);
std::string unknown_variant(std::string_view got, const std::string_view* texts, std::size_t n);
std::string struct_what(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string missing_field(std::string_view name);
std::string invalid_length(std::size_t got, std::string_view what);
std::string invalid_length_in_seq(std::size_t got, std::size_t expected);
// Moves a failure of a reader over a held value into `outer`, at outer's position.
bool transfer(reader& outer, reader& inner);
bool is_null_or_empty_object(std::string_view text) noexcept;

template <class T>
constexpr std::string_view int_what() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class M>
struct is_flatten : std::false_type {};
template <class C, class M>
struct is_flatten<flatten_desc<C, M>> : std::true_type {};

template <class... Ts>
std::variant<Ts...> variant_base(const std::variant<Ts...>&);
template <class V>
using variant_of = decltype(variant_base(std::declval<const V&>()));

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

// Members of a flattened tagged union seen in the record's object, in body order. Only
// the first three matter: the tag, the content and a possible duplicate of either.
struct held_tagged {
  struct entry {
    bool is_tag;
    held_value value;
  };
  entry entries[3];
  std::size_t count = 0;
  // The content came after the tag and has been decoded as it was read.
  bool content_decoded = false;
};

// Runs the tag/content rules over the held members; on success `index` is the
// alternative and `content` its held content (empty when absent).
bool resolve_tagged(reader& r, const held_tagged& held, std::string_view tag_key, std::string_view content_key,
                    const std::string_view* tags, const std::string_view* unit_names, std::size_t n, std::size_t& index,
                    held_value& content);
// After the content: a third tag or content member is a duplicate.
bool check_tagged_rest(reader& r, const held_tagged& held, std::string_view tag_key, std::string_view content_key);
bool decode_unit_content(reader& r, const held_value& content, std::string_view union_name, std::string_view unit_name);

template <class U>
struct union_traits {
  using base = variant_of<U>;
  static constexpr auto desc = json_union(static_cast<const U*>(nullptr));
  static constexpr std::size_t size = std::variant_size_v<base>;
  static_assert(desc.tags.size() == size, "a tagged union lists one alternative per variant alternative");
};

template <class U, std::size_t I>
bool decode_alternative(reader& r, const held_value& content, U& out) {
  using traits = union_traits<U>;
  using A = std::variant_alternative_t<I, typename traits::base>;
  constexpr std::string_view unit_name = traits::desc.unit_names[I];
  if constexpr (!unit_name.empty()) {
    static_assert(std::is_empty_v<A>, "a unit alternative is an empty struct");
    if (!decode_unit_content(r, content, traits::desc.name, unit_name)) return false;
    out.template emplace<I>();
    return true;
  } else {
    reader inner(content);
    A value{};
    if (!codec<A>::decode(inner, value)) return transfer(r, inner);
    out.template emplace<I>(std::move(value));
    return true;
  }
}

template <class U, std::size_t... I>
bool decode_alternative_at(reader& r, std::size_t index, const held_value& content, U& out, std::index_sequence<I...>) {
  bool ok = false;
  ((index == I ? (ok = decode_alternative<U, I>(r, content, out), true) : false) || ...);
  return ok;
}

// Reading a flattened field: only tagged unions and maps of texts can take the members
// of the enclosing object.
template <class M>
struct flat_holder {
  static_assert(sizeof(M) == 0, "only a tagged union or a std::map<std::string, T> is read flattened");
};

template <class U, std::size_t I>
bool decode_alternative_in_place(reader& r, U& out) {
  using A = std::variant_alternative_t<I, typename union_traits<U>::base>;
  if constexpr (std::is_empty_v<A>) {
    return false;
  } else {
    out.template emplace<I>();
    return codec<A>::decode(r, std::get<I>(out));
  }
}

template <class U, std::size_t... I>
bool decode_alternative_in_place_at(reader& r, std::size_t index, U& out, std::index_sequence<I...>) {
  bool ok = false;
  ((index == I ? (ok = decode_alternative_in_place<U, I>(r, out), true) : false) || ...);
  return ok;
}

template <described_union U>
struct flat_holder<U> {
  using traits = union_traits<U>;
  held_tagged held;

  bool take(reader& r, std::string_view name, U& out) {
    bool tag = name == traits::desc.tag_key;
    if (!(tag || name == traits::desc.content_key) || held.count == 3) return r.skip();
    auto& e = held.entries[held.count++];
    e.is_tag = tag;
    if (!tag && held.count == 2 && held.entries[0].is_tag) {
      // The usual order, tag then content. Messages about the content must wait until
      // the object has been read, but a content that fits can be decoded right away
      // instead of being held and read a second time. If it does not fit, it is held
      // and decoded again at the end, where its message belongs.
      reader tag_reader(held.entries[0].value);
      std::size_t index = 0;
      if (decode_variant_name(tag_reader, traits::desc.tags.data(), traits::size, index) &&
          traits::desc.unit_names[index].empty()) {
        reader::mark start = r.save();
        if (decode_alternative_in_place_at(r, index, out, std::make_index_sequence<traits::size>{})) {
          held.content_decoded = true;
          return true;
        }
        // A syntax error stands as found: holding the value would find the same.
        if (r.error().syntax) return false;
        r.restore(start);
      }
    }
    return r.hold(e.value);
  }
  bool finish(reader& r, U& out) {
    if (held.content_decoded) return check_tagged_rest(r, held, traits::desc.tag_key, traits::desc.content_key);
    std::size_t index = 0;
    held_value content;
    if (!resolve_tagged(r, held, traits::desc.tag_key, traits::desc.content_key, traits::desc.tags.data(),
                        traits::desc.unit_names.data(), traits::size, index, content))
      return false;
    if (!decode_alternative_at(r, index, content, out, std::make_index_sequence<traits::size>{})) return false;
    return check_tagged_rest(r, held, traits::desc.tag_key, traits::desc.content_key);
  }
};

template <class Map>
requires is_string_map<Map>::value struct flat_holder<Map> {
  std::vector<std::pair<std::string, held_value>> held;

  bool take(reader& r, std::string_view name, Map&) {
    held.emplace_back(std::string(name), held_value{});
    return r.hold(held.back().second);
  }
  bool finish(reader& r, Map& out) {
    for (auto& [key, value] : held) {
      reader inner(value);
      typename Map::mapped_type v{};
      if (!codec<typename Map::mapped_type>::decode(inner, v)) return transfer(r, inner);
      out.insert_or_assign(std::move(key), std::move(v));
    }
    return true;
  }
};

template <class T, class... Ms>
struct record_traits {
  static constexpr std::size_t count = sizeof...(Ms);
  static constexpr std::size_t flat_count = (std::size_t{is_flatten<Ms>::value} + ... + 0);
  static_assert(count <= 64, "records have at most 64 members");
  static_assert(flat_count <= 1, "a record flattens at most one field");

  template <std::size_t I = 0>
  static constexpr std::size_t flat_index() {
    if constexpr (I == count)
      return count;
    else if constexpr (is_flatten<std::tuple_element_t<I, std::tuple<Ms...>>>::value)
      return I;
    else
      return flat_index<I + 1>();
  }
};

template <class M>
constexpr std::string_view member_name(const M& m) {
  if constexpr (is_flatten<M>::value)
    return {};
  else
    return m.name;
}

template <class T, class... Ms>
constexpr std::array<std::string_view, sizeof...(Ms)> member_names(const record_desc<T, Ms...>& d) {
  return std::apply([](const auto&... m) { return std::array{member_name(m)...}; }, d.members);
}

// Index of the member called `name`, or -1. Members usually come in declared order, so
// the search starts after the member found last.
template <std::size_t N>
int find_member(const std::array<std::string_view, N>& names, std::string_view name, std::size_t& hint) {
  for (std::size_t k = 0; k < N; ++k) {
    std::size_t i = hint + k < N ? hint + k : hint + k - N;
    std::string_view m = names[i];
    // Compared by hand: GCC 12 flags memcmp here with -Wnonnull for a record whose only
    // member is a flattened one (an empty name) although the call is never reached.
    bool same = m.size() == name.size() && !m.empty();
    for (std::size_t c = 0; same && c < m.size(); ++c) same = m[c] == name[c];
    if (same) {
      hint = i + 1 < N ? i + 1 : 0;
      return static_cast<int>(i);
    }
  }
  return -1;
}

template <class T, class... Ms, std::size_t... I>
bool decode_member_at(reader& r, T& out, const record_desc<T, Ms...>& d, std::size_t index, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (
                           ok =
                               [&] {
                                 using M = std::tuple_element_t<I, std::tuple<Ms...>>;
                                 if constexpr (is_flatten<M>::value)
                                   return false;
                                 else
                                   return decode_member(r, out, std::get<I>(d.members));
                               }(),
                           true)
                     : false) ||
         ...);
  return ok;
}

template <class T, class... Ms>
bool decode_record_object(reader& r, T& out, const record_desc<T, Ms...>& d) {
  using traits = record_traits<T, Ms...>;
  using seq = std::make_index_sequence<traits::count>;
  constexpr std::size_t flat = traits::template flat_index<>();
  if (!r.begin_object()) return false;

  using holder_t = std::conditional_t<
      (flat < traits::count),
      flat_holder<typename std::tuple_element_t<(flat < traits::count ? flat : 0), std::tuple<Ms...>>::type>,
      std::monostate>;
  [[maybe_unused]] holder_t holder{};

  static constexpr auto names = member_names(json_record(static_cast<const T*>(nullptr)));
  std::uint64_t seen = 0;
  std::size_t hint = 0;
  std::string_view name;
  while (r.next_member(name)) {
    int index = find_member(names, name, hint);
    if (index < 0) {
      bool ok;
      if constexpr (flat < traits::count)
        ok = holder.take(r, name, out.*(std::get<flat>(d.members).ptr));
      else
        ok = r.skip();
      if (!ok) return false;
      continue;
    }
    std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) {
      r.fail_outer(duplicate_field(name));
      return false;
    }
    seen |= bit;
    if (!decode_member_at(r, out, d, static_cast<std::size_t>(index), seq{})) return false;
  }
  if (r.failed()) return false;

  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
             using M = std::tuple_element_t<I, std::tuple<Ms...>>;
             if constexpr (!is_flatten<M>::value) {
               if (!(seen & (std::uint64_t{1} << I))) {
                 if constexpr (member_required<M>()) {
                   r.fail(missing_field(std::get<I>(d.members).name));
                   ok = false;
                 } else {
                   (out.*(std::get<I>(d.members).ptr)).reset();
                 }
               }
             }
             return !ok;
           }()) ||
           ...);
  }
  (seq{});
  if (!ok) return false;

  if constexpr (flat < traits::count)
    return holder.finish(r, out.*(std::get<flat>(d.members).ptr));
  else
    return true;
}

template <class T, class... Ms>
bool decode_record_array(reader& r, T& out, const record_desc<T, Ms...>& d) {
  constexpr std::size_t n = sizeof...(Ms);
  if (!r.begin_array()) return false;
  std::size_t given = 0;
  bool ended = false;
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
             const auto& m = std::get<I>(d.members);
             if (ended) {
               (out.*(m.ptr)) = {};
               return false;
             }
             if (!r.next_element()) {
               if (r.failed() || !m.trailing) {
                 if (!r.failed())
                   r.fail(invalid_length(given, struct_what(d.name) + " with " + std::to_string(n) + " elements"));
                 ok = false;
                 return true;
               }
               ended = true;
               (out.*(m.ptr)) = {};
               return false;
             }
             if (!decode_member(r, out, m)) {
               ok = false;
               return true;
             }
             ++given;
             return false;
           }()) ||
           ...);
  }
  (std::make_index_sequence<n>{});
  if (!ok) return false;
  if (ended) return true;
  if (r.next_element()) {
    std::size_t count = n;
    do {
      if (!r.skip()) return false;
      ++count;
    } while (r.next_element());
    if (r.failed()) return false;
    r.fail(invalid_length_in_seq(count, n));
    return false;
  }
  return !r.failed();
}

template <class T, class... Ms>
bool decode_record(reader& r, T& out, const record_desc<T, Ms...>& d) {
  using traits = record_traits<T, Ms...>;
  switch (r.peek()) {
    case value_kind::object: return decode_record_object(r, out, d);
    case value_kind::array:
      if constexpr (traits::flat_count == 0) return decode_record_array(r, out, d);
      [[fallthrough]];
    default: r.invalid_type(struct_what(d.name)); return false;
  }
}

template <class U>
void write_flattened_union(writer& w, const U& v) {
  using traits = union_traits<U>;
  const auto& base = static_cast<const typename traits::base&>(v);
  std::visit(
      [&]<class A>(const A& alt) {
        w.key(traits::desc.tag_key).value(traits::desc.tags[base.index()]);
        if constexpr (!std::is_empty_v<A>) {
          w.key(traits::desc.content_key);
          codec<A>::write(w, alt);
        }
      },
      base);
}

// The members of a record without the braces, for the record itself and for a record
// flattened into another.
template <class T, class... Ms>
void write_record_members(writer& w, const T& v, const record_desc<T, Ms...>& d) {
  std::apply(
      [&](const auto&... m) {
        (
            [&](const auto& one) {
              using M = std::decay_t<decltype(one)>;
              if constexpr (is_flatten<M>::value) {
                using F = typename M::type;
                if constexpr (described_union<F>) {
                  write_flattened_union(w, v.*(one.ptr));
                } else if constexpr (!is_string_map<F>::value) {
                  codec<F>::write_members(w, v.*(one.ptr));
                } else {
                  for (const auto& [key, value] : v.*(one.ptr)) {
                    w.key(key);
                    codec<typename F::mapped_type>::write(w, value);
                  }
                }
              } else {
                write_member(w, v, one);
              }
            }(m),
            ...);
      },
      d.members);
}

template <class T, class... Ms>
void write_record(writer& w, const T& v, const record_desc<T, Ms...>& d) {
  w.begin_object();
  write_record_members(w, v, d);
  w.end_object();
}

}  // namespace detail

template <std::integral T>
requires(!std::same_as<T, bool>) struct codec<T> {
  static bool decode(reader& r, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (!detail::decode_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::int_what<T>(),
                                 v))
        return false;
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      if (!detail::decode_unsigned(r, std::numeric_limits<T>::max(), detail::int_what<T>(), v)) return false;
      out = static_cast<T>(v);
    }
    return true;
  }
  static void write(writer& w, T v) { w.value(v); }
};

template <>
struct codec<bool> {
  static bool decode(reader& r, bool& out) { return detail::decode_bool(r, out); }
  static void write(writer& w, bool v) { w.value(v); }
};

template <>
struct codec<double> {
  static bool decode(reader& r, double& out) { return detail::decode_double(r, out); }
  static void write(writer& w, double v) { w.value(v); }
};

template <>
struct codec<std::string> {
  static bool decode(reader& r, std::string& out) { return detail::decode_text(r, out); }
  static void write(writer& w, const std::string& v) { w.value(std::string_view(v)); }
};

template <>
struct codec<std::string_view> {
  static void write(writer& w, std::string_view v) { w.value(v); }
};

template <class T>
struct codec<std::optional<T>> {
  static bool decode(reader& r, std::optional<T>& out) {
    if (r.peek() == value_kind::null) {
      out.reset();
      return r.read_null();
    }
    if (!out) out.emplace();
    return codec<T>::decode(r, *out);
  }
  static void write(writer& w, const std::optional<T>& v) {
    if (v)
      codec<T>::write(w, *v);
    else
      w.null();
  }
};

template <class T, class A>
struct codec<std::vector<T, A>> {
  static bool decode(reader& r, std::vector<T, A>& out) {
    if (r.peek() != value_kind::array) {
      r.invalid_type("a sequence");
      return false;
    }
    out.clear();
    if (!r.begin_array()) return false;
    while (r.next_element()) {
      out.emplace_back();
      if (!codec<T>::decode(r, out.back())) return false;
    }
    return !r.failed();
  }
  static void write(writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& e : v) codec<T>::write(w, e);
    w.end_array();
  }
};

template <class V, class Cmp, class A>
struct codec<std::map<std::string, V, Cmp, A>> {
  using map_type = std::map<std::string, V, Cmp, A>;
  static bool decode(reader& r, map_type& out) {
    if (r.peek() != value_kind::object) {
      r.invalid_type("a map");
      return false;
    }
    out.clear();
    if (!r.begin_object()) return false;
    std::string_view name;
    while (r.next_member(name)) {
      std::string key(name);
      V v{};
      if (!codec<V>::decode(r, v)) return false;
      out.insert_or_assign(std::move(key), std::move(v));
    }
    return !r.failed();
  }
  static void write(writer& w, const map_type& v) {
    w.begin_object();
    for (const auto& [key, value] : v) {
      w.key(key);
      codec<V>::write(w, value);
    }
    w.end_object();
  }
};

template <described_enum E>
struct codec<E> {
  static constexpr auto desc = json_enum(static_cast<const E*>(nullptr));
  static bool decode(reader& r, E& out) {
    std::size_t index = 0;
    if (!detail::decode_variant_name(r, desc.texts.data(), desc.texts.size(), index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static void write(writer& w, E v) { w.value(text(v)); }
  static constexpr std::string_view text(E v) { return desc.texts[static_cast<std::size_t>(v)]; }
};

template <described_record T>
struct codec<T> {
  static constexpr auto desc = json_record(static_cast<const T*>(nullptr));
  static bool decode(reader& r, T& out) { return detail::decode_record(r, out, desc); }
  static void write(writer& w, const T& v) { detail::write_record(w, v, desc); }
  static void write_members(writer& w, const T& v) { detail::write_record_members(w, v, desc); }
};

// Structs described with BOOST_DESCRIBE_STRUCT (and no json_record) are written with
// their public members under their own names, in declaration order.
template <class T>
requires(!described_record<T> && boost::describe::has_describe_members<T>::value) struct codec<T> {
  static void write(writer& w, const T& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }
  static void write_members(writer& w, const T& v) {
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
      w.key(d.name);
      codec<std::decay_t<decltype(v.*d.pointer)>>::write(w, v.*d.pointer);
    });
  }
};

// Integer carried as its decimal text in a JSON string ("160"), read by the standard
// integer-text rules and their messages. For use with member_as<decimal_text>.
struct decimal_text {
  template <std::integral T>
  static bool decode(reader& r, T& out) {
    if (r.peek() != value_kind::string) {
      r.invalid_type("a string");
      return false;
    }
    std::string_view text;
    if (!r.read_string(text)) return false;
    const char* problem;
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      problem = parse_decimal(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v);
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      problem = parse_decimal(text, std::numeric_limits<T>::max(), v);
      out = static_cast<T>(v);
    }
    if (problem) {
      r.fail(problem);
      return false;
    }
    return true;
  }
  template <std::integral T>
  static void write(writer& w, T v) {
    w.value(std::to_string(v));
  }
};

// Text without U+0000, for texts that are stored in a database text column, which cannot
// hold it. A string with one is refused like any other value out of range. For use with
// member_as<nul_free_text>.
struct nul_free_text {
  static bool decode(reader& r, std::string& out) {
    if (!detail::decode_text(r, out)) return false;
    if (out.find('\0') == std::string::npos) return true;
    r.invalid_value(describe_string(out), "a string without NUL characters");
    return false;
  }
  static void write(writer& w, const std::string& v) { w.value(std::string_view(v)); }
};

template <class T>
bool decode_value(reader& r, T& out) {
  return codec<T>::decode(r, out);
}

// Reads a held value into `out`. A failure is recorded in `outer` at its current
// position and path (for a member held until its object ended: just after the closing
// brace, with the object's path).
template <class T>
bool decode_held(reader& outer, const held_value& value, T& out) {
  reader inner(value);
  if (codec<T>::decode(inner, out)) return true;
  return detail::transfer(outer, inner);
}

// The whole text must be exactly one value of type T, followed only by whitespace.
template <class T>
result<T> decode(std::string_view text) {
  reader r(text);
  T value{};
  if (codec<T>::decode(r, value) && r.finish()) return result<T>(std::move(value));
  return result<T>(r.take_error());
}

template <class T>
void write(writer& w, const T& v) {
  codec<T>::write(w, v);
}

template <class T>
std::string to_string(const T& v) {
  std::string out;
  writer w(out);
  codec<T>::write(w, v);
  return out;
}

// JSON text of an enumeration value.
template <described_enum E>
constexpr std::string_view enum_text(E v) {
  return codec<E>::text(v);
}

}  // namespace json
