// libFuzzer target: arbitrary bytes through the intake's envelope decoding and through
// the generic reader. Besides crashes, hangs and out-of-bounds reads (ASan/UBSan), it
// checks that errors point inside the text and that whatever the reader accepts, the
// writer writes back as text that reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sample_records.hpp"
#include "json/json.hpp"

namespace {

void check_position(const json::error& e, std::string_view text) {
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (e.line < 1 || e.line > lines || e.column > text.size()) std::abort();
}

// Copies one value from the reader to the writer; false when the reader fails.
bool copy(json::reader& r, json::writer& w) {
  switch (r.peek()) {
    case json::value_kind::null: w.null(); return r.read_null();
    case json::value_kind::boolean: {
      bool b = false;
      if (!r.read_bool(b)) return false;
      w.value(b);
      return true;
    }
    case json::value_kind::number: {
      json::number n;
      if (!r.read_number(n)) return false;
      if (n.kind == json::number::type::u64) w.value(n.u);
      if (n.kind == json::number::type::i64) w.value(n.i);
      if (n.kind == json::number::type::f64) w.value(n.f);
      return true;
    }
    case json::value_kind::string: {
      std::string_view s;
      if (!r.read_string(s)) return false;
      w.value(s);
      return true;
    }
    case json::value_kind::array:
      if (!r.begin_array()) return false;
      w.begin_array();
      while (r.next_element())
        if (!copy(r, w)) return false;
      w.end_array();
      return !r.failed();
    case json::value_kind::object: {
      if (!r.begin_object()) return false;
      w.begin_object();
      std::string_view name;
      while (r.next_member(name)) {
        w.key(name);
        if (!copy(r, w)) return false;
      }
      w.end_object();
      return !r.failed();
    }
    default: return r.skip();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto envelope = json::decode<sample::Posted>(text);
  if (!envelope) {
    check_position(envelope.error(), text);
  } else {
    // A decoded envelope writes back as an envelope that decodes again.
    std::string again = json::to_string(*envelope);
    if (!json::decode<sample::Posted>(again)) std::abort();
  }

  json::reader r(text);
  std::string first;
  json::writer w(first);
  if (copy(r, w) && r.finish()) {
    json::reader r2(first);
    std::string second;
    json::writer w2(second);
    if (!copy(r2, w2) || !r2.finish() || first != second) std::abort();
  } else {
    check_position(r.error(), text);
    // The skipping reader and the copying reader agree on every syntax error.
    json::reader s(text);
    if (!(s.skip() && s.finish()) && r.error().syntax && s.error().detail() != r.error().detail()) std::abort();
  }
  return 0;
}
