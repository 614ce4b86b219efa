#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/error.hpp"

namespace json {

// Arrays and objects may be nested this deep; the next level is "recursion limit exceeded".
inline constexpr unsigned max_depth = 127;

enum class value_kind : std::uint8_t { null, boolean, number, string, array, object, end, invalid };

// A JSON number as read: integers without fraction or exponent that fit are kept exact
// (`u64` for non-negative, `i64` for negative); everything else, -0 included, is `f64`.
struct number {
  enum class type : std::uint8_t { u64, i64, f64 };
  type kind = type::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A value whose syntax has been checked in full and whose text is kept for later
// decoding (a member that must wait until its enclosing object has been read).
// It refers to the text being read, which must outlive it.
class held_value {
 public:
  held_value() = default;
  std::string_view text() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

 private:
  friend class reader;
  explicit held_value(std::string_view t) noexcept : text_(t) {}
  std::string_view text_;
};

// Pull reader over a complete JSON text in memory. Strict: RFC 8259 syntax only, UTF-8
// validated, surrogate escapes paired, nesting limited to max_depth. Every call returns
// false once an error is recorded; the first error is kept with its line, column (the
// byte position in its line where the problem was detected) and member path.
//
// Usage: peek() tells the kind of the next value; then exactly one read_*/begin_*/skip
// or hold consumes it. Objects: begin_object(), then `while (next_member(name))` read the
// member value; the loop ends at the closing brace or on error (check failed()). Arrays
// likewise with next_element().
class reader {
 public:
  explicit reader(std::string_view text) noexcept;
  // Reads a held value; positions of errors are relative to the held text, which is
  // why decode_held() reports them at the caller's position instead.
  explicit reader(const held_value& value) noexcept;
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Skips whitespace and classifies the next value without consuming it; `end` at the
  // end of the text, `invalid` for any other byte. Never records an error.
  value_kind peek() noexcept;

  bool begin_object();
  // True when a member follows: its name (escapes resolved) is in `name` and the colon
  // has been consumed; the view is valid until the next read. False at the closing
  // brace (consumed) or on error.
  bool next_member(std::string_view& name);
  bool begin_array();
  // True when an element follows; false at the closing bracket (consumed) or on error.
  bool next_element();

  // A string value, escapes resolved; the view is valid until the next read.
  bool read_string(std::string_view& out);
  bool read_number(number& out);
  bool read_bool(bool& out);
  bool read_null();
  // Reads and checks any value in full, without keeping it.
  bool skip();
  // Reads and checks any value in full and keeps its text.
  bool hold(held_value& out);
  // After the top-level value: only JSON whitespace may follow ("trailing characters").
  bool finish();

  // Records a decoding failure at the current position, with the path of the value being
  // read. fail_outer() is for a problem found with the member name just read (a
  // duplicate): it belongs to the enclosing object's path and is reported where the
  // name ended.
  void fail(std::string message);
  void fail_outer(std::string message);
  // "invalid type: KIND, expected WHAT", KIND describing the next value (scalars are
  // consumed to describe them, containers are not).
  void invalid_type(std::string_view what);
  // "invalid value: KIND, expected WHAT" with a KIND the caller has built.
  void invalid_value(std::string_view kind, std::string_view what);

  // A place to come back to: restore() returns there and forgets any error recorded
  // since. Lets a caller try to decode a value in place and, if it does not fit, read
  // it again another way.
  struct mark {
    const char* p;
    unsigned depth;
  };
  mark save() const noexcept { return {p_, depth_}; }
  void restore(const mark& m) {
    p_ = m.p;
    depth_ = m.depth;
    failed_ = false;
    error_ = json::error{};
  }

  bool failed() const noexcept { return failed_; }
  const json::error& error() const noexcept { return error_; }
  json::error take_error() noexcept { return std::move(error_); }

 private:
  // Set up by enter(); left uninitialised before that, as a reader is made per held
  // value and should cost next to nothing.
  struct frame {
    const char* key;  // raw member name (between the quotes), escapes unresolved
    std::uint32_t key_len;
    std::uint32_t index;  // array: index of the element being read
    bool object;
    bool in_value;  // object: a member name has been read
    bool first;
  };

  bool syntax_error(const char* message, const char* at);
  bool enter(bool object);
  bool parse_string(std::string_view* out, const char** raw_end);
  bool parse_number(number* out);
  bool parse_literal(const char* rest, std::size_t n);
  bool skip_value();
  void skip_ws() noexcept;
  void record(std::string message, bool syntax, const char* at, std::size_t path_frames);
  std::string build_path(std::size_t frames) const;

  const char* base_;
  const char* p_;
  const char* end_;
  const char* name_end_ = nullptr;  // just past the last member name read
  unsigned depth_ = 0;
  bool failed_ = false;
  json::error error_;
  std::string scratch_;
  frame frames_[max_depth + 1];
};

// Integer text as the standard integer parser reads it: an optional sign ("-" only for
// signed types) and one or more decimal digits, read left to right; the first problem
// decides. Returns nullptr on success, else one of "cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in target type",
// "number too small to fit in target type".
const char* parse_decimal(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out) noexcept;
const char* parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t& out) noexcept;

// KIND text of a number in messages: "integer `5`", "floating point `1.5`".
std::string describe(const number& n);
// KIND text of a string in messages: string "A\"B", the text quoted as messages quote it.
std::string describe_string(std::string_view text);

}  // namespace json
