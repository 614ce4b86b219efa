/*
 * Decodes scalars, variant names and the members of tagged unions out of a reader, and builds the
 * error texts for what does not fit. The decoders look at the kind with peek() before they read,
 * so a mismatch is reported with the name of the expected type; on failure they return false and
 * the error stays in the reader. A value that had to wait is read through a second reader over its
 * held text, and transfer() carries the message back. For a tagged union, resolve_tagged() comes
 * first, then the content is decoded, and check_tagged_rest() runs last.
 */
#include <string>

#include "json/detail/decode.hpp"
#include "json/detail/tagged_union.hpp"

namespace json::detail {

namespace {

std::string expected_message(std::string_view head, std::string_view kind, std::string_view what) {
  std::string m(head);
  m += kind;
  m += ", expected ";
  m += what;
  return m;
}

// On a miss `index` keeps its old value; of equal texts the first wins.
bool find_text(std::string_view got, const std::string_view* texts, std::size_t n, std::size_t& index) {
  for (std::size_t i = 0; i < n; ++i) {
    if (texts[i] == got) {
      index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string struct_what(std::string_view name) {
  std::string s = "struct ";
  s += name;
  return s;
}

std::string duplicate_field(std::string_view name) {
  std::string s = "duplicate field `";
  s += name;
  s += '`';
  return s;
}

std::string missing_field(std::string_view name) {
  std::string s = "missing field `";
  s += name;
  s += '`';
  return s;
}

std::string invalid_length(std::size_t got, std::string_view what) {
  std::string s = "invalid length ";
  s += std::to_string(got);
  s += ", expected ";
  s += what;
  return s;
}

std::string invalid_length_in_seq(std::size_t got, std::size_t expected) {
  return invalid_length(
      got, expected == 1 ? std::string("1 element in sequence") : std::to_string(expected) + " elements in sequence");
}

// The list follows the count: one text gives "expected `a`", two give "expected `a` or `b`", three
// give "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view got, const std::string_view* texts, std::size_t n) {
  std::string s = "unknown variant `";
  s += got;
  s += "`, ";
  if (n == 0) return s + "there are no variants";
  s += "expected ";
  if (n == 2) {
    s += '`';
    s += texts[0];
    s += "` or `";
    s += texts[1];
    s += '`';
    return s;
  }
  if (n > 2) s += "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += '`';
    s += texts[i];
    s += '`';
  }
  return s;
}

// Only the message crosses over. Line, column and path come from the outer reader, because the
// inner one counts from the start of the held text. The result is false so that callers can return
// it directly.
bool transfer(reader& outer, reader& inner) {
  outer.fail(inner.take_error().message);
  return false;
}

// Expects text as hold() keeps it, already checked and with no space around it, so only the bytes
// between the braces need a look: `{ }` passes, `{"a":1}` stops at the quotation mark.
bool is_null_or_empty_object(std::string_view text) noexcept {
  if (text == "null") return true;
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// A JSON integer from min to max; fractions, exponents and -0 are floating point.
bool read_integer(reader& r, std::int64_t min, std::uint64_t max, std::string_view what, number& n) {
  if (r.peek() != value_kind::number) {
    r.invalid_type(what);
    return false;
  }
  if (!r.read_number(n)) return false;
  // A non-negative number arrives as `u64` and is compared with max alone, a negative one as `i64`
  // and with min alone. For -128 to 127, 200 fails the first test and -129 the second.
  if (n.kind == number::type::u64 ? n.u <= max : n.kind == number::type::i64 && n.i >= min) return true;
  if (n.kind == number::type::f64)
    r.fail(expected_message("invalid type: ", describe(n), what));
  else
    r.invalid_value(describe(n), what);
  return false;
}

bool decode_signed(reader& r, std::int64_t min, std::int64_t max, std::string_view what, std::int64_t& out) {
  number n;
  // max must not be negative: the cast would turn it into a huge limit.
  if (!read_integer(r, min, static_cast<std::uint64_t>(max), what, n)) return false;
  out = n.kind == number::type::u64 ? static_cast<std::int64_t>(n.u) : n.i;
  return true;
}

bool decode_unsigned(reader& r, std::uint64_t max, std::string_view what, std::uint64_t& out) {
  number n;
  if (!read_integer(r, 0, max, what, n)) return false;
  // With min 0 no `i64` number passes, as the reader uses that kind only below zero, so n.u is the
  // field that was set.
  out = n.u;
  return true;
}

bool decode_double(reader& r, double& out) {
  if (r.peek() != value_kind::number) {
    r.invalid_type("f64");
    return false;
  }
  number n;
  if (!r.read_number(n)) return false;
  switch (n.kind) {
    // Integers above 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
    case number::type::u64: out = static_cast<double>(n.u); break;
    case number::type::i64: out = static_cast<double>(n.i); break;
    case number::type::f64: out = n.f; break;
  }
  return true;
}

bool decode_bool(reader& r, bool& out) {
  if (r.peek() != value_kind::boolean) {
    r.invalid_type("a boolean");
    return false;
  }
  return r.read_bool(out);
}

bool decode_text(reader& r, std::string& out) {
  if (r.peek() != value_kind::string) {
    r.invalid_type("a string");
    return false;
  }
  std::string_view s;
  if (!r.read_string(s)) return false;
  // Copied, because the view may point into the reader's scratch buffer, which the next read can
  // overwrite.
  out.assign(s.data(), s.size());
  return true;
}

bool decode_variant_name(reader& r, const std::string_view* texts, std::size_t n, std::size_t& index) {
  switch (r.peek()) {
    case value_kind::string: {
      std::string_view s;
      if (!r.read_string(s)) return false;
      if (find_text(s, texts, n, index)) return true;
      r.fail(unknown_variant(s, texts, n));
      return false;
    }
    case value_kind::object: {
      // The one-member form {"name": null}. The member count is checked first, then the
      // name, then that the value is null or {}.
      if (!r.begin_object()) return false;
      std::string_view name;
      if (!r.next_member(name)) {
        // next_member() returns false for `{}` as well as for an error; failed() tells them apart,
        // and a recorded error is left as it is.
        if (!r.failed()) r.invalid_value("map", "map with a single key");
        return false;
      }
      // The name is copied because hold() may overwrite the buffer behind it and the next
      // next_member() call reuses `name`.
      std::string key(name);
      held_value value;
      if (!r.hold(value)) return false;
      if (r.next_member(name) || r.failed()) {
        if (!r.failed()) r.invalid_value("map", "map with a single key");
        return false;
      }
      if (!find_text(key, texts, n, index)) {
        r.fail(unknown_variant(key, texts, n));
        return false;
      }
      if (is_null_or_empty_object(value.text())) return true;
      // Nothing is decoded here: the inner reader only describes the value, so `{"a": 5}` gives
      // "invalid type: integer `5`, expected unit".
      reader inner(value);
      inner.invalid_type("unit");
      return transfer(r, inner);
    }
    default: r.invalid_type("string or map"); return false;
  }
}

bool resolve_tagged(reader& r, const held_tagged& held, std::string_view tag_key, std::string_view content_key,
                    const std::string_view* tags, const std::string_view* unit_names, std::size_t n, std::size_t& index,
                    held_value& content) {
  // Decodes a held tag and, through the capture, sets the caller's `index`, which the unit check
  // below depends on.
  auto tag = [&](const held_value& v) {
    reader inner(v);
    if (decode_variant_name(inner, tags, n, index)) return true;
    return transfer(r, inner);
  };
  if (held.count == 0) {
    r.fail(missing_field(tag_key));
    return false;
  }
  const auto& first = held.entries[0];
  if (first.is_tag) {
    // The tag is decoded before the second entry is looked at, so an unknown tag is reported ahead
    // of a missing content or a duplicate.
    if (!tag(first.value)) return false;
    if (held.count == 1) {
      if (!unit_names[index].empty()) {
        content = held_value{};
        return true;
      }
      r.fail(missing_field(content_key));
      return false;
    }
    if (held.entries[1].is_tag) {
      r.fail(duplicate_field(tag_key));
      return false;
    }
    // This holds for a unit alternative too; whether its content is acceptable is left to
    // decode_unit_content().
    content = held.entries[1].value;
    return true;
  }
  if (held.count == 1) {
    r.fail(missing_field(tag_key));
    return false;
  }
  // Two contents in a row are a duplicate even if a tag follows as the third entry.
  if (!held.entries[1].is_tag) {
    r.fail(duplicate_field(content_key));
    return false;
  }
  if (!tag(held.entries[1].value)) return false;
  content = first.value;
  return true;
}

bool check_tagged_rest(reader& r, const held_tagged& held, std::string_view tag_key, std::string_view content_key) {
  if (held.count < 3) return true;
  r.fail(duplicate_field(held.entries[2].is_tag ? tag_key : content_key));
  return false;
}

bool decode_unit_content(reader& r, const held_value& content, std::string_view union_name,
                         std::string_view unit_name) {
  // Empty means the content member was absent, which for a unit alternative is as good as null.
  if (content.empty() || content.text() == "null") return true;
  std::string what = "unit variant ";
  what += union_name;
  what += "::";
  what += unit_name;
  reader inner(content);
  inner.invalid_type(what);
  return transfer(r, inner);
}

}  // namespace json::detail
