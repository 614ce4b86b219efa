/*
 * Turns a constexpr record description into a decoder and a writer for that type, expanding the
 * member tuple at compile time. decode_record looks at the next value and hands it to the object
 * path or the array path. The object path matches names through find_member, marks members in a
 * bit mask, and settles absent members and the flattened field only once the object has ended.
 * Both paths decode a member through decode_member and leave any error in the reader. Writing goes
 * through write_record_members, which expects an object already begun.
 */
#pragma once

// Described records: read from an object (members in any order, each at most once) or
// from an array (members by position), written as an object.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/describe.hpp"
#include "json/detail/decode.hpp"
#include "json/detail/flatten.hpp"
#include "json/detail/member.hpp"
#include "json/detail/tagged_union.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json::detail {

template <class T, class... Ms>
struct record_traits {
  static constexpr std::size_t count = sizeof...(Ms);
  static constexpr std::size_t flat_count = (std::size_t{is_flatten<Ms>::value} + ... + 0);
  // The object decoder tracks members in one 64-bit mask, one bit per index, so a larger index
  // could not be shifted into it.
  static_assert(count <= 64, "records have at most 64 members");
  static_assert(flat_count <= 1, "a record flattens at most one field");

  // Yields `count` when nothing is flattened, which callers test with `flat < count`. The end test
  // comes first so that tuple_element_t is never formed with an index past the tuple.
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

// A flattened field still takes a slot, so indexes here match those of the tuple; its empty name
// is one find_member never matches.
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
    // Wraps around without a division: with N = 3 and hint = 2 the order is 2, 0, 1. This relies
    // on hint staying below N.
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

// Maps a run-time index to a compile-time member. The comma expression gives true for the matching
// index, which stops the fold whether or not decoding worked; the decoder's own result travels in
// `ok`.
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

  // `d` is a function parameter and so no constant expression; the description is therefore
  // obtained again from json_record, where the null pointer only selects the overload.
  static constexpr auto names = member_names(json_record(static_cast<const T*>(nullptr)));
  std::uint64_t seen = 0;
  std::size_t hint = 0;
  std::string_view name;
  while (r.next_member(name)) {
    int index = find_member(names, name, hint);
    // Names the record does not list never reach the `seen` mask, so repeats among them are not
    // refused here; they go to the flattened field's holder or are skipped.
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
    // Tested before the value is read, so a repeated member cannot overwrite the first one.
    if (seen & bit) {
      r.fail_outer(duplicate_field(name));
      return false;
    }
    seen |= bit;
    if (!decode_member_at(r, out, d, static_cast<std::size_t>(index), seq{})) return false;
  }
  // The loop ends both at the closing brace and on an error; without this test a broken object
  // would go on to be reported as missing a field.
  if (r.failed()) return false;

  bool ok = true;
  // Goes in declared order and stops at the first required member whose bit is clear: with id,
  // name, speed and seen = 0b001, `name` is reported. An absent optional is reset, so a reused
  // `out` keeps no old value.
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
  // In this fold a lambda returning true means stop, and false means go on to the next member.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
             const auto& m = std::get<I>(d.members);
             // Once the array has ended, later members are cleared without looking at their own
             // trailing flag.
             if (ended) {
               (out.*(m.ptr)) = {};
               return false;
             }
             if (!r.next_element()) {
               // A reader error keeps its own message; the length error is only for an array that
               // ended cleanly before a member not marked trailing.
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
  // The end of the array was already met inside the fold, so no further element may be asked for.
  if (ended) return true;
  if (r.next_element()) {
    // Surplus elements are skipped to learn the full length: with n = 2 and five elements, count
    // runs 3, 4, 5. A syntax error among them takes precedence over the length error.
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
      // Discarded for a record with a flattened field, whose description has no `trailing`; an
      // array then falls through to the type error.
      if constexpr (traits::flat_count == 0) return decode_record_array(r, out, d);
      [[fallthrough]];
    default: r.invalid_type(struct_what(d.name)); return false;
  }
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
                if constexpr (!std::is_same_v<typename M::codec_type, own_codec>) {
                  M::codec_type::write_members(w, v.*(one.ptr));
                } else if constexpr (described_union<F>) {
                  write_flattened_union(w, v.*(one.ptr));
                } else if constexpr (!is_string_map<F>::value) {
                  // What remains is a struct whose codec offers write_members, which adds no
                  // braces, so its members land in the object already open.
                  codec<F>::write_members(w, v.*(one.ptr));
                } else {
                  for (const auto& [key, value] : v.*(one.ptr)) {
                    w.key(key);
                    codec<typename F::mapped_type>::write(w, value);
                  }
                }
              } else {
                // An empty optional still writes its key, with null.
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

}  // namespace json::detail
