#pragma once

// Declarative descriptions of records, closed enumerations and tagged unions. One
// description per type feeds both reading and writing (json/codec.hpp). A description
// is a constexpr function found by argument-dependent lookup beside the type:
//
//   struct CarInfo { std::int16_t id; std::string name; std::optional<std::int8_t> speed; };
//   constexpr auto json_record(const CarInfo*) {
//     return json::record<CarInfo>("CarInfo", json::member("id", &CarInfo::id),
//                                  json::member("name", &CarInfo::name),
//                                  json::member("speed", &CarInfo::speed));
//   }
//
//   enum class EventStatus { ended, running };          // enumerators 0, 1, ... in order
//   constexpr auto json_enum(const EventStatus*) { return json::enumeration<EventStatus>("ended", "running"); }
//
//   struct Reset {};                                      // a unit alternative is an empty struct
//   struct Event : std::variant<CarInfo, Reset> { using variant::variant; };
//   constexpr auto json_union(const Event*) {
//     return json::tagged<Event>("Event", "event_type", "event_data",
//                                json::payload("car"), json::unit("reset", "Reset"));
//   }
//
// Members of type std::optional<T> are optional: absent or null both give no value.
// All others are required.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

namespace json {

// Default: a member is read and written by the rules of its own type.
struct own_codec {};

template <class C, class M, class Codec = own_codec>
struct member_desc {
  using owner = C;
  using type = M;
  using codec_type = Codec;
  std::string_view name;
  M C::*ptr;
  // Array form of the record: this position, and every later one, may be left off.
  bool trailing = false;
};

struct trailing_t {};
inline constexpr trailing_t trailing{};

template <class C, class M>
constexpr member_desc<C, M> member(std::string_view name, M C::*ptr) {
  return {name, ptr, false};
}
template <class C, class M>
constexpr member_desc<C, M> member(std::string_view name, M C::*ptr, trailing_t) {
  return {name, ptr, true};
}
// A member read and written through `Codec` (static decode(reader&, V&) and
// write(writer&, const V&), V being the member type without std::optional).
template <class Codec, class C, class M>
constexpr member_desc<C, M, Codec> member_as(std::string_view name, M C::*ptr) {
  return {name, ptr, false};
}
template <class Codec, class C, class M>
constexpr member_desc<C, M, Codec> member_as(std::string_view name, M C::*ptr, trailing_t) {
  return {name, ptr, true};
}

// A field whose members sit in the record's own object: a tagged union (its tag and
// content members), a map taking every member that no other field names, or (written
// only) another record whose members are embedded in place. When reading, the record
// reads its other members at once, holds the rest and reads the flattened field when
// the object has ended; such a record has no array form.
template <class C, class M, class Codec = own_codec>
struct flatten_desc {
  using owner = C;
  using type = M;
  using codec_type = Codec;
  M C::*ptr;
};
template <class C, class M>
constexpr flatten_desc<C, M> flatten(M C::*ptr) {
  return {ptr};
}
// A field written flattened through `Codec` (static write_members(writer&, const M&), which
// writes pairs into the object begun by the record); written only.
template <class Codec, class C, class M>
constexpr flatten_desc<C, M, Codec> flatten_as(M C::*ptr) {
  return {ptr};
}

// `name` is used in messages: "struct <name>", "struct <name> with N elements".
template <class C, class... Ms>
struct record_desc {
  std::string_view name;
  std::tuple<Ms...> members;
};
template <class C, class... Ms>
constexpr record_desc<C, Ms...> record(std::string_view name, Ms... members) {
  return {name, std::tuple<Ms...>(members...)};
}

// Texts of enumerators 0 .. N-1, in enumerator order (the order of "one of" lists).
template <class E, std::size_t N>
struct enum_desc {
  std::array<std::string_view, N> texts;
};
template <class E, class... S>
constexpr enum_desc<E, sizeof...(S)> enumeration(S... texts) {
  static_assert(std::is_enum_v<E>);
  return {{std::string_view(texts)...}};
}

// One alternative of a tagged union: its tag text and, for an alternative without
// content (an empty struct), its variant name as messages show it.
struct alternative {
  std::string_view tag;
  std::string_view unit_name;  // empty: the alternative carries content
};
constexpr alternative payload(std::string_view tag) { return {tag, {}}; }
constexpr alternative unit(std::string_view tag, std::string_view variant_name) { return {tag, variant_name}; }

// A std::variant (or a type derived from one) whose alternatives, in order, are the
// listed tags. Written as two members: `tag_key` holding the tag text and `content_key`
// holding the alternative's value (left out for unit alternatives).
template <class V, std::size_t N>
struct union_desc {
  std::string_view name;
  std::string_view tag_key;
  std::string_view content_key;
  std::array<std::string_view, N> tags;
  std::array<std::string_view, N> unit_names;
};
template <class V, class... A>
constexpr union_desc<V, sizeof...(A)> tagged(std::string_view name, std::string_view tag_key,
                                             std::string_view content_key, A... alternatives) {
  return {name, tag_key, content_key, {alternative(alternatives).tag...}, {alternative(alternatives).unit_name...}};
}

template <class T>
concept described_record = requires(const T* p) {
  json_record(p);
};
template <class T>
concept described_enum = requires(const T* p) {
  json_enum(p);
};
template <class T>
concept described_union = requires(const T* p) {
  json_union(p);
};

}  // namespace json
