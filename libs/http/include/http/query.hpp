#pragma once
// Query-string and path-parameter readers.
//
// A query record is a plain struct described once, beside the type:
//
//   struct MultiLapsQuery {
//     std::optional<std::int64_t> event;
//     std::optional<std::int16_t> driver;
//     shared_types::Pagination pagination;   // members page, limit (u64), last (optional u64)
//   };
//   inline const http::query::Record<MultiLapsQuery> multi_laps_query{
//       http::query::field("event", &MultiLapsQuery::event),
//       http::query::field("driver", &MultiLapsQuery::driver),
//       http::query::paging(&MultiLapsQuery::pagination),
//   };
//
//   auto q = http::query::read(multi_laps_query, ctx.query());    // standard reader
//   auto s = http::query::read_form(standing_query, ctx.query());  // form-style reader
//   if (!q) co_return std::move(q.error());                         // the 400 answer
//
// The member type gives the field's kind: std::int16_t, std::int64_t, std::uint64_t are
// required; std::optional of one of them is optional (absent stays std::nullopt);
// std::vector<std::int16_t> is a list (absent gives an empty list).
// paging(&T::m) adds the keys "page" (default 0), "limit" (default 100) and "last"
// (optional) for a member with those three fields; they are decoded after the whole query
// string has been read and their messages carry no key.
//
// Both readers: pairs split on "&" (empty pieces skipped), key and value split on the
// first "=" (no "=" means an empty value), percent escapes decoded and "+" read as a
// blank (an invalid escape stays as written; bytes that are not UTF-8 become U+FFFD).
// Keys match exactly; keys the record does not name are ignored. Numbers: decimal text
// of the field's width, an optional "+" or "-" for signed fields, an optional "+" for
// unsigned ones.
//
// Standard reader: a named key may appear once. Own keys are decoded in query-string
// order, then missing required keys are reported (the first in record order), then the
// paging keys. An empty value is decoded (and so rejected), never taken as absent.
// Form-style reader: the pairs are first gathered per key (in the order of each key's
// first appearance); a list field takes all values of its key in order, a single empty
// value counting as absent; a repeated key of a non-list field is rejected; a single empty
// value of a scalar field counts as absent.
//
// Messages (only the first fault is reported):
//   "duplicate field `KEY`", "missing field `KEY`",
//   "KEY: " + number message for an own key, the bare number message for a paging key;
//   number messages: "invalid digit found in string", "number too large to fit in target
//   type", "number too small to fit in target type", "cannot parse integer from empty
//   string".
// The rejection answer: 400, "text/plain; charset=utf-8",
//   "Failed to deserialize query string: " + message.

#include "http/handler.hpp"
#include "http/response.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace http {

namespace query {

enum class Kind { i16, i64, u64 };
enum class Style { standard, form };

// The description of one key, as the decoder sees it.
struct Spec {
  std::string key;
  Kind kind = Kind::i64;
  bool required = false;
  bool list = false;
  bool late = false;  // paging keys: decoded after the whole string, messages without key
};

// What the decoder found for one key: nothing, or its values (one unless a list).
// Signed values are held in `ints`, an unsigned value in `u`.
struct Value {
  bool present = false;
  std::vector<std::int64_t> ints;
  std::uint64_t u = 0;
};

// Decodes `query` against `specs`; fills `out` (one Value per spec) or returns the message.
std::optional<std::string> decode(std::string_view query, std::span<const Spec> specs, Style style,
                                  std::vector<Value>& out);

// The 400 answer for a decoder message.
Response rejection(std::string_view message);

// The decoded pairs of a query string, as the readers see them.
std::vector<std::pair<std::string, std::string>> pairs(std::string_view query);

template <class T>
struct FieldDef {
  Spec spec;
  std::function<void(T&, const Value&)> assign;
};

template <class T>
struct Part {
  std::vector<FieldDef<T>> defs;
};

namespace detail {

template <class M>
struct Traits;
template <>
struct Traits<std::int16_t> {
  static constexpr Kind kind = Kind::i16;
};
template <>
struct Traits<std::int64_t> {
  static constexpr Kind kind = Kind::i64;
};
template <>
struct Traits<std::uint64_t> {
  static constexpr Kind kind = Kind::u64;
};

template <class M>
M number(const Value& v) {
  if constexpr (std::is_same_v<M, std::uint64_t>) {
    return v.u;
  } else {
    return static_cast<M>(v.ints.front());
  }
}

}  // namespace detail

template <class T, class M>
Part<T> field(std::string key, M T::*member) {
  Spec spec{std::move(key)};
  std::function<void(T&, const Value&)> assign;
  if constexpr (std::is_same_v<M, std::vector<std::int16_t>>) {
    spec.kind = Kind::i16;
    spec.list = true;
    assign = [member](T& t, const Value& v) {
      auto& dst = t.*member;
      dst.clear();
      for (auto x : v.ints) dst.push_back(static_cast<std::int16_t>(x));
    };
  } else if constexpr (requires(const M& m) {
                         typename M::value_type;
                         m.has_value();
                       }) {
    using V = typename M::value_type;
    spec.kind = detail::Traits<V>::kind;
    assign = [member](T& t, const Value& v) {
      if (v.present)
        t.*member = detail::number<V>(v);
      else
        (t.*member).reset();
    };
  } else {
    spec.kind = detail::Traits<M>::kind;
    spec.required = true;
    assign = [member](T& t, const Value& v) {
      if (v.present) t.*member = detail::number<M>(v);
    };
  }
  return Part<T>{{FieldDef<T>{std::move(spec), std::move(assign)}}};
}

template <class T, class P>
Part<T> paging(P T::*member) {
  return Part<T>{{
      FieldDef<T>{Spec{"page", Kind::u64, false, false, true},
                  [member](T& t, const Value& v) { (t.*member).page = v.present ? v.u : 0; }},
      FieldDef<T>{Spec{"limit", Kind::u64, false, false, true},
                  [member](T& t, const Value& v) { (t.*member).limit = v.present ? v.u : 100; }},
      FieldDef<T>{Spec{"last", Kind::u64, false, false, true},
                  [member](T& t, const Value& v) {
                    if (v.present)
                      (t.*member).last = v.u;
                    else
                      (t.*member).last.reset();
                  }},
  }};
}

template <class T>
class Record {
 public:
  Record(std::initializer_list<Part<T>> parts) {
    for (const auto& p : parts) {
      for (const auto& d : p.defs) {
        specs_.push_back(d.spec);
        defs_.push_back(d);
      }
    }
  }

  // The keys, in record order.
  std::span<const Spec> specs() const noexcept { return specs_; }

  // The record or the decoder's message.
  std::variant<T, std::string> decode(std::string_view query, Style style) const {
    std::vector<Value> values;
    if (auto msg = query::decode(query, specs_, style, values)) return std::move(*msg);
    T out{};
    for (std::size_t i = 0; i < defs_.size(); ++i) defs_[i].assign(out, values[i]);
    return out;
  }

 private:
  std::vector<Spec> specs_;
  std::vector<FieldDef<T>> defs_;
};

// Standard reader: the record, or the 400 answer.
template <class T>
Result<T> read(const Record<T>& record, std::string_view query) {
  auto r = record.decode(query, Style::standard);
  if (auto* msg = std::get_if<std::string>(&r)) return rejection(*msg);
  return std::get<T>(std::move(r));
}

// Form-style reader: the record, or the 400 answer.
template <class T>
Result<T> read_form(const Record<T>& record, std::string_view query) {
  auto r = record.decode(query, Style::form);
  if (auto* msg = std::get_if<std::string>(&r)) return rejection(*msg);
  return std::get<T>(std::move(r));
}

}  // namespace query

// Path parameters: the decoded value of the route parameter `name` as text (valid UTF-8)
// or as a decimal number of the type's width (std::int16_t, std::int64_t). Otherwise a 400
// answer, "text/plain; charset=utf-8", whose body begins with "Invalid URL: ".
template <class T>
Result<T> path_param(const Context& ctx, std::string_view name);

// The same check on an already decoded value.
template <class T>
Result<T> parse_path_param(std::string_view name, std::string_view decoded);

extern template Result<std::string> path_param<std::string>(const Context&, std::string_view);
extern template Result<std::int16_t> path_param<std::int16_t>(const Context&, std::string_view);
extern template Result<std::int64_t> path_param<std::int64_t>(const Context&, std::string_view);
extern template Result<std::string> parse_path_param<std::string>(std::string_view, std::string_view);
extern template Result<std::int16_t> parse_path_param<std::int16_t>(std::string_view, std::string_view);
extern template Result<std::int64_t> parse_path_param<std::int64_t>(std::string_view, std::string_view);

}  // namespace http
