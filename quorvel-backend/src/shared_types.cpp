/*
 * Converts the shared enumerations between their values and JSON texts, and writes the event state
 * and paging records as JSON. The text arrays serve both directions: an enumerator's value indexes
 * its text, and a text's position found while reading is cast back to the enumerator. Reading
 * reports failure through the reader's recorded error and a false result, while the to_json
 * functions wrap the matching write_json with a writer over a fresh string.
 */
#include "shared_types.hpp"

#include <json/reader.hpp>
#include <json/writer.hpp>

#include <charconv>
#include <span>

namespace shared_types {

namespace {

// The enumerators must run from 0 in the order of the texts, as the value is used as an index
// without a bounds check.
template <class E, std::size_t N>
std::string_view text_of(E v, const std::array<std::string_view, N>& texts) {
  return texts[static_cast<std::size_t>(v)];
}

// For the scale text "1:64" this gives: unknown variant `1:64`, expected `1:32`. With several
// texts the wording becomes "expected one of" and a comma-separated list.
std::string unknown_variant(std::string_view got, std::span<const std::string_view> texts) {
  std::string m = "unknown variant `";
  m.append(got);
  m += texts.size() == 1 ? "`, expected " : "`, expected one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) m += ", ";
    m += '`';
    m.append(texts[i]);
    m += '`';
  }
  return m;
}

// Index of `name` in `texts`, or -1 after recording the error.
int variant_index(json::reader& r, std::string_view name, std::span<const std::string_view> texts) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == name) return static_cast<int>(i);
  r.fail(unknown_variant(name, texts));
  return -1;
}

// Accepts the plain string or the one-member object form. `out` is assigned only after the whole
// value has been read, so a failed read leaves it unchanged.
template <class E, std::size_t N>
bool read_enum(json::reader& r, E& out, const std::array<std::string_view, N>& texts) {
  int index = -1;
  switch (r.peek()) {
    case json::value_kind::string: {
      std::string_view s;
      if (!r.read_string(s)) return false;
      index = variant_index(r, s, texts);
      break;
    }
    case json::value_kind::object: {
      // {"<variant>": null}: the form an enumeration takes when it is written with its data.
      if (!r.begin_object()) return false;
      std::string_view name;
      if (!r.next_member(name)) {
        // next_member also returns false on malformed input; the error already recorded then must
        // not be replaced by this one.
        if (!r.failed()) r.fail("invalid type: empty map, expected variant identifier");
        return false;
      }
      index = variant_index(r, name, texts);
      // Leaves before the member's value is looked at, so an unknown name is the error reported
      // even if the value is wrong too.
      if (index < 0) return false;
      if (r.peek() != json::value_kind::null) {
        r.invalid_type("unit variant");
        return false;
      }
      if (!r.read_null()) return false;
      std::string_view extra;
      // Asking for a second member is also what reads the object to its end. False can mean the
      // end or a syntax error, hence the failed() check below.
      if (r.next_member(extra)) {
        r.fail_outer("invalid length, expected map with a single key");
        return false;
      }
      if (r.failed()) return false;
      break;
    }
    default:
      r.invalid_type("variant identifier");
      return false;
  }
  if (index < 0) return false;
  out = static_cast<E>(index);
  return true;
}

void write_decimal_string(json::writer& w, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code can
  // be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  w.value(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

}  // namespace

std::string_view json_text(EventStatus v) { return text_of(v, event_status_texts); }
std::string_view json_text(EventType v) { return text_of(v, event_type_texts); }
std::string_view json_text(Scale v) { return text_of(v, scale_texts); }
std::string_view json_text(TextStyle v) { return text_of(v, text_style_texts); }

std::string_view display(EventStatus v) { return json_text(v); }

std::string_view display(EventType v) {
  static constexpr std::array<std::string_view, 3> texts{"Race", "Qualifying", "Free Practice"};
  return text_of(v, texts);
}

std::string_view display(TextStyle) { return "Normal"; }

bool read_json(json::reader& r, EventStatus& out) { return read_enum(r, out, event_status_texts); }
bool read_json(json::reader& r, EventType& out) { return read_enum(r, out, event_type_texts); }
bool read_json(json::reader& r, Scale& out) { return read_enum(r, out, scale_texts); }
bool read_json(json::reader& r, TextStyle& out) { return read_enum(r, out, text_style_texts); }

void write_json(json::writer& w, const CompactEventState& v) {
  w.begin_object();
  w.key("time").value(v.time);
  w.key("state").value(v.state);
  w.end_object();
}

std::string to_json(const CompactEventState& v) {
  std::string out;
  json::writer w(out);
  write_json(w, v);
  return out;
}

void write_json(json::writer& w, const Pagination& v) {
  w.begin_object();
  w.key("page");
  write_decimal_string(w, v.page);
  w.key("limit");
  write_decimal_string(w, v.limit);
  w.key("last");
  if (v.last)
    write_decimal_string(w, *v.last);
  else
    w.null();
  w.end_object();
}

std::string to_json(const Pagination& v) {
  std::string out;
  json::writer w(out);
  write_json(w, v);
  return out;
}

}  // namespace shared_types
