#pragma once

// Typed reading and writing. codec<T> has
//   static bool decode(reader&, T&);          // false: the reader holds the error
//   static void write(writer&, const T&);
// for integers of every width, bool, double, std::string, std::optional, std::vector,
// std::map<std::string, T>, and every type with a description (json/describe.hpp);
// std::pair and std::string_view are written only.
//
//   json::result<LapUpdate> r = json::decode<LapUpdate>(body);
//   std::string text = json::to_string(model);

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "json/describe.hpp"
#include "json/detail/decode.hpp"
#include "json/detail/member.hpp"
#include "json/detail/record.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json {

template <class T>
struct codec;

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

// A pair as the two-element array [first, second]; written only.
template <class A, class B>
struct codec<std::pair<A, B>> {
  static void write(writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    codec<A>::write(w, v.first);
    codec<B>::write(w, v.second);
    w.end_array();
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
