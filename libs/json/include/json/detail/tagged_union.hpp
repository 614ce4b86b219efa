#pragma once

// Tagged unions: the tag and content members of an enclosing record, held until the
// alternative is known, and the alternative written back as those two members.

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/describe.hpp"
#include "json/detail/decode.hpp"
#include "json/detail/member.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json::detail {

template <class... Ts>
std::variant<Ts...> variant_base(const std::variant<Ts...>&);
template <class V>
using variant_of = decltype(variant_base(std::declval<const V&>()));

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

}  // namespace json::detail
