#pragma once

// The schemas of the API document, derived from the descriptions that read and write the wire
// types (json/describe.hpp), so that each type is described once. A described record,
// enumeration or tagged union that is a component of the document names the component beside
// its JSON description, together with every member the document shows otherwise than its C++
// type would:
//
//   constexpr auto json_record(const Standing*) { ... }
//   // The document keeps "rank" at its published width, an "i8"; the field is wider.
//   constexpr auto schema_component(const Standing*) {
//     return wire_schema::component("Standing", wire_schema::shown_as<std::int8_t>(&Standing::rank));
//   }
//
// wire_schema::of<T>(refs) is the schema of a T where it appears, a reference to T's component
// or an inline schema; it appends to `refs` every component that schema refers to (a
// component itself, then what the component's own schema refers to). The forms:
// - std::int8_t, std::int16_t, std::int32_t: the components "i8", "i16", "i32", each an
//   "int32", "i16" within the 16-bit bounds (int16_schema.hpp); std::int64_t "i64";
//   std::uint64_t "u64", an "int64" with the minimum 0; std::string "String".
// - std::optional<T>: T's schema in the nullable form. std::vector<T>: an array of T.
//   std::pair<A, B>: the two-element array [A, B].
// - An enumeration: a string enumeration of its JSON texts, in enumerator order.
// - A record: an object with one property per member; a std::optional member is not
//   required, every other one is, in member order. A member read and written through
//   json::decimal_text is a string of decimal digits. A flattened tagged union or record F
//   makes the record allOf [F, the object of the other members]; a flattened
//   std::map<std::string, V> gives the object's "additionalProperties", V.
// - A tagged union: oneOf, per alternative in order, an object whose tag key holds the tag
//   (a one-value string enumeration) and whose content key holds the content, when the
//   alternative has one.
// - An entity Model that row_schema.hpp names: that component, the object of its columns.

#include "int16_schema.hpp"
#include "row_schema.hpp"

#include <base/traits.hpp>
#include <json/codec.hpp>
#include <json/describe.hpp>
#include <openapi/openapi.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace wire_schema {

using openapi::Schema;
using openapi::SchemaList;

template <class T>
Schema of(SchemaList& refs);

// Builds a schema and appends the components it refers to.
using SchemaFn = Schema (*)(SchemaList&);

// How the document shows one member where its C++ type would give another form: unless
// `own_form`, `schema` builds the schema of the member's value (inside a std::optional; of
// the values, for a flattened map); `optional` leaves a member that always holds a value out
// of "required".
template <class C, class M>
struct shown_member {
  M C::*ptr;
  bool own_form;
  SchemaFn schema;
  bool optional;
};

// The member shown as a value of type T would be.
template <class T, class C, class M>
constexpr shown_member<C, M> shown_as(M C::*ptr) {
  return {ptr, false, &of<T>, false};
}
// The member shown as `schema` builds it.
template <class C, class M>
constexpr shown_member<C, M> shown_with(M C::*ptr, SchemaFn schema) {
  return {ptr, false, schema, false};
}
// The member shown in its own form but not required.
template <class C, class M>
constexpr shown_member<C, M> not_required(M C::*ptr) {
  return {ptr, true, nullptr, true};
}

// A text written inline, {"type": "string"}, where most texts refer to "String".
inline Schema inline_text(SchemaList&) { return Schema::string(); }

// The component a described type is documented as: its name and the members it shows
// otherwise. Returned by `schema_component(const T*)`, found beside the type.
template <class... Shown>
struct component_desc {
  std::string_view name;
  std::tuple<Shown...> shown;
};
template <class... Shown>
constexpr component_desc<Shown...> component(std::string_view name, Shown... shown) {
  return {name, std::tuple<Shown...>(shown...)};
}

namespace detail {

template <class T>
struct primitive {};
template <>
struct primitive<std::int8_t> {
  static constexpr std::string_view name = "i8";
  static Schema compose() { return Schema::integer("int32"); }
};
template <>
struct primitive<std::int16_t> {
  static constexpr std::string_view name = "i16";
  static Schema compose() { return int16_schema(); }
};
template <>
struct primitive<std::int32_t> {
  static constexpr std::string_view name = "i32";
  static Schema compose() { return Schema::integer("int32"); }
};
template <>
struct primitive<std::int64_t> {
  static constexpr std::string_view name = "i64";
  static Schema compose() { return Schema::integer("int64"); }
};
template <>
struct primitive<std::uint64_t> {
  static constexpr std::string_view name = "u64";
  static Schema compose() { return Schema::integer("int64").with_minimum(0); }
};
template <>
struct primitive<std::string> {
  static constexpr std::string_view name = "String";
  static Schema compose() { return Schema::string(); }
};

template <class T>
concept primitive_type = requires {
  primitive<T>::name;
};
template <class T>
concept named_component = requires(const T* p) {
  schema_component(p);
};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_text_map : std::false_type {};
template <class V, class Cmp, class A>
struct is_text_map<std::map<std::string, V, Cmp, A>> : std::true_type {};

template <class M>
struct is_flattened : std::false_type {};
template <class C, class M, class K>
struct is_flattened<json::flatten_desc<C, M, K>> : std::true_type {};

template <class... Ts>
std::variant<Ts...> variant_base(const std::variant<Ts...>&);
template <class U>
using variant_of = decltype(variant_base(std::declval<const U&>()));

template <class T>
inline constexpr auto members_of = json_record(static_cast<const T*>(nullptr)).members;
template <class T>
inline constexpr auto shown_of = schema_component(static_cast<const T*>(nullptr)).shown;

// True when the shown member `s` is the described member `m`.
template <class M, class S>
constexpr bool same_member(const M& m, const S& s) {
  if constexpr (std::is_same_v<decltype(m.ptr), decltype(s.ptr)>)
    return m.ptr == s.ptr;
  else
    return false;
}

template <class T, class S>
constexpr bool described(const S& s) {
  return std::apply([&](const auto&... m) { return (same_member(m, s) || ...); }, members_of<T>);
}

// Every member that T's component shows otherwise is one of T's described members.
template <class T>
constexpr bool shown_are_described() {
  return std::apply([](const auto&... s) { return (described<T>(s) && ...); }, shown_of<T>);
}

// The shown member of T's component that is T's member I: its index among the shown
// members, or their count when the component shows member I as its type.
template <class T, std::size_t I>
constexpr std::size_t shown_index() {
  constexpr auto m = std::get<I>(members_of<T>);
  return std::apply(
      [&](const auto&... s) {
        std::size_t index = sizeof...(s), k = 0;
        ((same_member(m, s) ? index = k : 0, ++k), ...);
        return index;
      },
      shown_of<T>);
}

// A member the component shows as its type.
struct own_form_entry {
  bool own_form = true;
  SchemaFn schema = nullptr;
  bool optional = false;
};

// T's member I as the component shows it: whether in its own form, how otherwise, and whether
// it is left out of "required" although it always holds a value.
template <class T, std::size_t I>
constexpr auto shown_at() {
  constexpr std::size_t index = shown_index<T, I>();
  if constexpr (index < std::tuple_size_v<std::decay_t<decltype(shown_of<T>)>>)
    return std::get<index>(shown_of<T>);
  else
    return own_form_entry{};
}

// The schema of a value of type V read and written through Codec.
template <class V, class Codec>
Schema value_schema(SchemaList& refs) {
  if constexpr (std::is_same_v<Codec, json::decimal_text>) {
    // A signed value's text may carry a sign; an unsigned one is shown as the bare digits
    // its writer gives.
    return Schema::string().with_pattern(std::is_signed_v<V> ? "^[+-]?[0-9]+$" : "^[0-9]+$");
  } else {
    return of<V>(refs);
  }
}

// Adds T's member I to the record's object, or, a flattened tagged union or record, sets
// the head of the allOf.
template <class T, std::size_t I>
void add_member(Schema& object, std::optional<Schema>& head, SchemaList& refs) {
  constexpr auto m = std::get<I>(members_of<T>);
  using D = std::decay_t<decltype(m)>;
  static constexpr auto shown = shown_at<T, I>();
  if constexpr (is_flattened<D>::value) {
    using F = typename D::type;
    if constexpr (is_text_map<F>::value) {
      if constexpr (shown.own_form)
        object.additional_properties = of<typename F::mapped_type>(refs);
      else
        object.additional_properties = shown.schema(refs);
    } else {
      if constexpr (shown.own_form)
        head = of<F>(refs);
      else
        head = shown.schema(refs);
    }
  } else {
    using M = typename D::type;
    Schema value;
    if constexpr (shown.own_form)
      value = value_schema<typename base::unwrap_optional<M>::type, typename D::codec_type>(refs);
    else
      value = shown.schema(refs);
    constexpr bool nullable = base::is_optional<M>::value;
    if constexpr (nullable) value = Schema::nullable(std::move(value));
    object.property(std::string(m.name), std::move(value), !nullable && !shown.optional);
  }
}

template <class T>
Schema record(SchemaList& refs) {
  static_assert(shown_are_described<T>(), "the component shows a member that the JSON description lacks");
  Schema object = Schema::object();
  std::optional<Schema> head;
  [&]<std::size_t... I>(std::index_sequence<I...>) { (add_member<T, I>(object, head, refs), ...); }
  (std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(members_of<T>)>>>{});
  if (head) return Schema::all_of_these({std::move(*head), std::move(object)});
  return object;
}

template <class U, std::size_t I>
Schema alternative(SchemaList& refs) {
  static constexpr auto desc = json_union(static_cast<const U*>(nullptr));
  Schema item = Schema::object();
  if constexpr (desc.unit_names[I].empty())
    item.property(std::string(desc.content_key), of<std::variant_alternative_t<I, variant_of<U>>>(refs), true);
  item.property(std::string(desc.tag_key), Schema::string_enum({std::string(desc.tags[I])}), true);
  return item;
}

template <class U>
Schema tagged_union(SchemaList& refs) {
  static constexpr auto desc = json_union(static_cast<const U*>(nullptr));
  std::vector<Schema> items;
  items.reserve(desc.tags.size());
  [&]<std::size_t... I>(std::index_sequence<I...>) { (items.push_back(alternative<U, I>(refs)), ...); }
  (std::make_index_sequence<desc.tags.size()>{});
  return Schema::one_of_these(std::move(items));
}

template <class E>
Schema enumeration() {
  static constexpr auto desc = json_enum(static_cast<const E*>(nullptr));
  return Schema::string_enum(std::vector<std::string>(desc.texts.begin(), desc.texts.end()));
}

}  // namespace detail

// A type the document has a component for.
template <class T>
concept component_type = detail::primitive_type<T> || detail::named_component<T> || row_schema::row<T>;

// The name of T's component.
template <component_type T>
constexpr std::string_view component_name() {
  if constexpr (detail::primitive_type<T>)
    return detail::primitive<T>::name;
  else if constexpr (detail::named_component<T>)
    return schema_component(static_cast<const T*>(nullptr)).name;
  else
    return row_schema::component<T>::name;
}

// The schema of T's component; appends the components it refers to.
template <component_type T>
Schema compose(SchemaList& refs) {
  if constexpr (detail::primitive_type<T>) {
    return detail::primitive<T>::compose();
  } else if constexpr (row_schema::row<T>) {
    return row_schema::compose<T>();
  } else if constexpr (json::described_enum<T>) {
    return detail::enumeration<T>();
  } else if constexpr (json::described_union<T>) {
    return detail::tagged_union<T>(refs);
  } else {
    static_assert(json::described_record<T>, "a named component is a described record, enumeration or union");
    return detail::record<T>(refs);
  }
}

template <class T>
Schema of(SchemaList& refs) {
  if constexpr (base::is_optional<T>::value) {
    return Schema::nullable(of<typename T::value_type>(refs));
  } else if constexpr (detail::is_vector<T>::value) {
    return Schema::array(of<typename T::value_type>(refs));
  } else if constexpr (detail::is_pair<T>::value) {
    Schema first = of<typename T::first_type>(refs);
    return Schema::tuple({std::move(first), of<typename T::second_type>(refs)});
  } else {
    static_assert(component_type<T>, "a type shown in the document is a component, or made of components");
    SchemaList own;
    Schema schema = compose<T>(own);
    refs.emplace_back(std::string(component_name<T>()), std::move(schema));
    refs.insert(refs.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    return Schema::reference(component_name<T>());
  }
}

// T's component for a table of components: its schema alone, and the components that refers to.
template <component_type T>
Schema component_schema() {
  SchemaList dropped;
  return compose<T>(dropped);
}
template <component_type T>
void component_refs(SchemaList& refs) {
  compose<T>(refs);
}

}  // namespace wire_schema
