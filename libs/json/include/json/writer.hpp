#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace json {

// Appends the shortest decimal text that reads back to the same double, in the form
// "1.5", "100.0", "0.001", "1e16", "1.5e-7". Returns the number of characters written
// (at most 24). Non-finite values are not representable in JSON; callers write null.
std::size_t format_double(double value, char* out) noexcept;

// Appends `text` as a JSON string literal: quotation mark, reverse solidus and control
// characters escaped (\b \f \n \r \t, the others as \u00xx), embedded NULs kept, valid
// UTF-8 passed through unchanged, each byte of an invalid UTF-8 sequence replaced by
// U+FFFD so that the output is always valid JSON.
void append_string(std::string& out, std::string_view text);

// The member name `name` as writer::key writes it, for writer::written_key.
inline std::string quoted_key(std::string_view name) {
  std::string out;
  append_string(out, name);
  out.push_back(':');
  return out;
}

// Compact JSON writer appending to a caller-owned string. Separators are inserted
// automatically: call key() before each member value, nothing between array elements.
// The writer does not check that begin/end calls balance; a well-formed call sequence
// produces well-formed JSON with no whitespace.
class writer {
 public:
  explicit writer(std::string& out) noexcept : out_(&out) {}

  writer& begin_object() {
    separate();
    out_->push_back('{');
    need_comma_ = false;
    return *this;
  }
  writer& end_object() {
    out_->push_back('}');
    need_comma_ = true;
    return *this;
  }
  writer& begin_array() {
    separate();
    out_->push_back('[');
    need_comma_ = false;
    return *this;
  }
  writer& end_array() {
    out_->push_back(']');
    need_comma_ = true;
    return *this;
  }

  // Member name; the next value call writes the member's value.
  writer& key(std::string_view name) {
    separate();
    append_string(*out_, name);
    out_->push_back(':');
    need_comma_ = false;
    return *this;
  }

  // A member name as key() writes it, made once beforehand: the quoted, escaped name and
  // ':' (see quoted_key). Saves escaping the same name for every object written.
  writer& written_key(std::string_view quoted) {
    separate();
    out_->append(quoted);
    need_comma_ = false;
    return *this;
  }

  writer& null() {
    separate();
    out_->append("null", 4);
    need_comma_ = true;
    return *this;
  }
  writer& value(bool b) {
    separate();
    if (b)
      out_->append("true", 4);
    else
      out_->append("false", 5);
    need_comma_ = true;
    return *this;
  }
  template <std::integral T>
  requires(!std::same_as<T, bool>) writer& value(T v) {
    if constexpr (std::is_signed_v<T>)
      return signed_value(static_cast<std::int64_t>(v));
    else
      return unsigned_value(static_cast<std::uint64_t>(v));
  }
  // Finite doubles in shortest round-trip form; NaN and infinities as null.
  writer& value(double v);
  writer& value(std::string_view s) {
    separate();
    append_string(*out_, s);
    need_comma_ = true;
    return *this;
  }
  writer& value(const char* s) { return value(std::string_view(s)); }
  writer& value(const std::string& s) { return value(std::string_view(s)); }
  template <class T>
  writer& value(const std::optional<T>& v) {
    if (!v) return null();
    return value(*v);
  }

  // Inserts an already serialised JSON value (an object, array, number, ...) as the
  // next value. The fragment is copied as is; it must be valid compact JSON.
  writer& raw(std::string_view fragment) {
    separate();
    out_->append(fragment);
    need_comma_ = true;
    return *this;
  }

  std::string& buffer() noexcept { return *out_; }

 private:
  void separate() {
    if (need_comma_) out_->push_back(',');
  }
  writer& signed_value(std::int64_t v);
  writer& unsigned_value(std::uint64_t v);

  std::string* out_;
  bool need_comma_ = false;
};

}  // namespace json
