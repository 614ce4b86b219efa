/*
 * Splits a query string into decoded key/value pairs and turns those that match a Spec into
 * numbers, with the Value for specs[i] at out[i]. decode() runs pairs() and then one of two
 * strategies: the standard one works pair by pair in query order, the form one gathers the values
 * of each key first. Both leave late specs until the early ones are decoded and checked for
 * missing fields, which settles the error reported first. Path parameters use the same number
 * parser but answer with a Response instead of a message.
 */
#include "http/query.hpp"

#include "decode.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace http {

namespace detail {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Invalid sequences become U+FFFD, one for each longest start of a well-formed sequence.
std::string utf8_lossy(std::string s) {
  if (base::valid_utf8(s)) return s;
  std::string out;
  for (std::size_t i = 0, bad = 0; i < s.size();) {
    // On a length of 0, `bad` is the number of bytes that one replacement character stands for; it
    // must not be 0, or the loop would never advance.
    std::size_t n = base::utf8_length(s, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the text, so the '%' of a trailing "%4" is copied as it is.
    // "%41" gives 4 * 16 + 1 = 65, an 'A'.
    if (c == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        // The decoded byte is not looked at again: "%2B" stays '+' even with plus_is_space, and
        // "%2541" becomes "%41".
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace detail

namespace query {

namespace {

constexpr std::string_view invalid_digit = "invalid digit found in string";
constexpr std::string_view too_large = "number too large to fit in target type";
constexpr std::string_view too_small = "number too small to fit in target type";
constexpr std::string_view empty_text = "cannot parse integer from empty string";

// Decimal text of the kind's width: sign rules and messages of the number decoder.
std::optional<std::string_view> parse_number(std::string_view s, Kind kind, Value& out) {
  if (s.empty()) return empty_text;
  const bool is_signed = kind != Kind::u64;
  bool negative = false;
  if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return invalid_digit;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-' && is_signed) {
    negative = true;
    s.remove_prefix(1);
  }
  // A '-' before an unsigned number was not removed above, so the digit loop refuses it as an
  // invalid digit.
  if (!is_signed) {
    std::uint64_t acc = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return invalid_digit;
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so acc never wraps. The maximum ends in ...1615: with acc at
      // ...161 a next digit of 5 still passes, while 6 lowers the bound to ...160 and is refused.
      if (acc > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return too_large;
      acc = acc * 10 + d;
    }
    out.u = acc;
    return std::nullopt;
  }
  const std::int64_t max =
      kind == Kind::i16 ? std::numeric_limits<std::int16_t>::max() : std::numeric_limits<std::int64_t>::max();
  const std::int64_t min =
      kind == Kind::i16 ? std::numeric_limits<std::int16_t>::min() : std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return invalid_digit;
    std::int64_t d = c - '0';
    if (negative) {
      // Negative numbers are built downwards because the minimum has no positive counterpart. For
      // i16 "-32768", acc is -3276 and the bound (-32768 + 8) / 10 is -3276, so it passes; a last
      // digit of 9 makes the bound -3275 and fails.
      if (acc < (min + d) / 10) return too_small;
      acc = acc * 10 - d;
    } else {
      if (acc > (max - d) / 10) return too_large;
      acc = acc * 10 + d;
    }
  }
  // Signed results are appended, so repeated calls with one Value build a list in call order; an
  // unsigned result overwrites `u`.
  out.ints.push_back(acc);
  return std::nullopt;
}

std::string quoted(std::string_view what, std::string_view key) {
  std::string m(what);
  m.append(" `").append(key).append("`");
  return m;
}

// Decodes one value into `v`; the message (with the key before it unless `late`) on failure.
std::optional<std::string> take(const Spec& spec, std::string_view text, Value& v) {
  if (auto err = parse_number(text, spec.kind, v)) {
    if (spec.late) return std::string(*err);
    std::string m = spec.key;
    m.append(": ").append(*err);
    return m;
  }
  // Set only after a successful parse; the duplicate and missing checks rely on it.
  v.present = true;
  return std::nullopt;
}

// Gives -1 for a key that no spec names; both decoders then skip the pair, so unknown keys are
// ignored.
std::ptrdiff_t find(std::span<const Spec> specs, std::string_view key) {
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].key == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// Late specs are passed over because they have no value yet when this runs; one that never appears
// just keeps `present` false.
std::optional<std::string> first_missing(std::span<const Spec> specs, const std::vector<Value>& out) {
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].required && !specs[i].late && !out[i].present) return quoted("missing field", specs[i].key);
  }
  return std::nullopt;
}

std::optional<std::string> decode_standard(const std::vector<std::pair<std::string, std::string>>& kv,
                                           std::span<const Spec> specs, std::vector<Value>& out) {
  // The views point into the strings of `kv`, which decode() keeps alive until this returns.
  std::vector<std::pair<std::size_t, std::string_view>> late;
  for (const auto& [k, v] : kv) {
    auto i = find(specs, k);
    if (i < 0) continue;
    const Spec& spec = specs[static_cast<std::size_t>(i)];
    if (spec.late) {
      late.emplace_back(static_cast<std::size_t>(i), v);
      continue;
    }
    Value& val = out[static_cast<std::size_t>(i)];
    // In this style a repeated key is an error even for a list spec, and an empty value such as
    // "a=" goes to the number parser and fails there.
    if (val.present) return quoted("duplicate field", spec.key);
    if (auto m = take(spec, v, val)) return m;
  }
  if (auto m = first_missing(specs, out)) return m;
  for (const auto& [i, v] : late) {
    if (out[i].present) return quoted("duplicate field", specs[i].key);
    if (auto m = take(specs[i], v, out[i])) return m;
  }
  return std::nullopt;
}

// A lone "a=" counts as not given, so an early required `a` is then reported missing. In "a=&a=1"
// a list spec parses the empty value too and fails on it.
std::optional<std::string> decode_group(const Spec& spec, const std::vector<std::string_view>& values, Value& val) {
  if (values.size() == 1 && values.front().empty()) return std::nullopt;  // an empty single value: absent
  if (!spec.list && values.size() > 1) return quoted("duplicate field", spec.key);
  for (auto v : values) {
    if (auto m = take(spec, v, val)) return m;
  }
  return std::nullopt;
}

std::optional<std::string> decode_form(const std::vector<std::pair<std::string, std::string>>& kv,
                                       std::span<const Spec> specs, std::vector<Value>& out) {
  // Values per key, keys in the order of their first appearance.
  std::vector<std::pair<std::size_t, std::vector<std::string_view>>> groups;
  for (const auto& [k, v] : kv) {
    auto i = find(specs, k);
    if (i < 0) continue;
    auto idx = static_cast<std::size_t>(i);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == idx; });
    if (g == groups.end())
      groups.push_back({idx, {v}});
    else
      g->second.push_back(v);
  }
  // The early round runs first and the missing check opens the late round: a bad early value is
  // reported before a missing field, and a missing field before a bad late value.
  for (bool late : {false, true}) {
    if (late) {
      if (auto m = first_missing(specs, out)) return m;
    }
    for (const auto& [i, values] : groups) {
      if (specs[i].late != late) continue;
      if (auto m = decode_group(specs[i], values, out[i])) return m;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the last piece would be read forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c", and a plain "a" gives an empty
    // value.
    auto eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Decoding comes after splitting, so an escaped "%26" or "%3D" stays inside its key or value.
    // UTF-8 is repaired last, since escapes can produce any byte.
    out.emplace_back(http::detail::utf8_lossy(http::detail::percent_decode(k, true)),
                     http::detail::utf8_lossy(http::detail::percent_decode(v, true)));
  }
  return out;
}

std::optional<std::string> decode(std::string_view query, std::span<const Spec> specs, Style style,
                                  std::vector<Value>& out) {
  // Clears what an earlier call left and gives each spec its slot; the decoders index `out`
  // without a check. After an error some slots may already be filled.
  out.assign(specs.size(), Value{});
  auto kv = pairs(query);
  return style == Style::standard ? decode_standard(kv, specs, out) : decode_form(kv, specs, out);
}

Response rejection(std::string_view message) {
  std::string body = "Failed to deserialize query string: ";
  body.append(message);
  return text(status::bad_request, std::move(body));
}

}  // namespace query

namespace {

template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else
    return "i64";
}

}  // namespace

template <class T>
Result<T> parse_path_param(std::string_view name, std::string_view decoded) {
  // Unlike query text, which is repaired, a path parameter with invalid UTF-8 is refused. The
  // message gives the parameter's name, as its text cannot be shown as UTF-8.
  if (!base::valid_utf8(decoded)) {
    return text(status::bad_request, "Invalid URL: Cannot parse `" + std::string(name) + "` as UTF-8");
  }
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(decoded);
  } else {
    query::Value v;
    auto kind = std::is_same_v<T, std::int16_t> ? query::Kind::i16 : query::Kind::i64;
    if (query::parse_number(decoded, kind, v)) {
      return text(status::bad_request, "Invalid URL: Cannot parse `" + std::string(decoded) + "` to a `" +
                                           std::string(type_name<T>()) + "`");
    }
    // The cast loses nothing, because parse_number() has already held the value to the range of
    // `kind`.
    return static_cast<T>(v.ints.front());
  }
}

template <class T>
Result<T> path_param(const Context& ctx, std::string_view name) {
  const std::string* v = ctx.param(name);
  // The name comes from the handler and not from the client, hence a 500 and not a 400.
  if (!v) return text(status::internal_server_error, "No path parameter `" + std::string(name) + "`");
  return parse_path_param<T>(name, *v);
}

// The templates are defined in this source file, so other files can link only the types listed
// here. A new number type also needs its own case in type_name() and in the choice of `kind`.
template Result<std::string> path_param<std::string>(const Context&, std::string_view);
template Result<std::int16_t> path_param<std::int16_t>(const Context&, std::string_view);
template Result<std::int64_t> path_param<std::int64_t>(const Context&, std::string_view);
template Result<std::string> parse_path_param<std::string>(std::string_view, std::string_view);
template Result<std::int16_t> parse_path_param<std::int16_t>(std::string_view, std::string_view);
template Result<std::int64_t> parse_path_param<std::int64_t>(std::string_view, std::string_view);

}  // namespace http
