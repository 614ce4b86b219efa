/*
 * Turns JSON text into values one call at a time, checking syntax as it goes and keeping the first
 * error with its position and path. All calls move one cursor, p_, through the caller's text,
 * while frames_ holds one entry per open container, pushed by enter() and popped by next_member()
 * or next_element() at the closing bracket. The parse_* functions expect that peek() has already
 * classified the byte at the cursor; the public calls do this and turn a mismatch into an error.
 * Strings are returned as views, either into the text or, if they hold escapes, into scratch_. The
 * end of the code has the integer parser for plain text and the wording of values in messages.
 */
#include "json/reader.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/utf8.hpp"
#include "json/writer.hpp"

namespace json {

namespace {

constexpr const char* eof_value = "EOF while parsing a value";
constexpr const char* eof_string = "EOF while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to U+10FFFF that is no surrogate. U+20AC takes the three-byte branch:
// 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Resolves the escapes of a string body that has already been checked.
void unescape(const char* p, const char* end, std::string& out) {
  // There are no bounds or digit checks in this loop: it relies on parse_string() having accepted
  // the same bytes, so each escape is complete and a high surrogate is followed by its low half.
  while (p < end) {
    if (*p != '\\') {
      out.push_back(*p++);
      continue;
    }
    ++p;
    char c = *p++;
    switch (c) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n = n * 16 + static_cast<std::uint32_t>(hex_value(*p++));
        if (n >= 0xD800 && n <= 0xDBFF) {
          std::uint32_t n2 = 0;
          p += 2;
          for (int i = 0; i < 4; ++i) n2 = n2 * 16 + static_cast<std::uint32_t>(hex_value(*p++));
          // Each half carries ten bits: D83D and DE00 give (0x3D << 10 | 0x200) + 0x10000 =
          // 0x1F600.
          n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        append_utf8(out, n);
        break;
      }
      // Quotation mark, reverse solidus and solidus stand for themselves.
      default: out.push_back(c);
    }
  }
}

// The received text as messages quote it: between double quotes, with quotation mark and
// reverse solidus escaped, tab, line feed and carriage return as \t \n \r, NUL as \0 and
// other control characters as \u{..}.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 16) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          out.push_back('}');
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          unsigned char cp = static_cast<unsigned char>(s[++i]);
          out += "\\u{";
          out.push_back(hex[cp >> 4]);
          out.push_back(hex[cp & 15]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

reader::reader(std::string_view text) noexcept : base_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

reader::reader(const held_value& value) noexcept : reader(value.text()) {}

void reader::skip_ws() noexcept {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

// Joins the outermost `frames` levels: an object "items", element 2 and a member "name" give
// "items[2].name". An object with no current member adds "?", and a path in which nothing is named
// comes out empty.
std::string reader::build_path(std::size_t frames) const {
  std::string path;
  bool named = false;
  for (std::size_t i = 0; i < frames; ++i) {
    const frame& f = frames_[i];
    if (!f.object) {
      path += '[';
      path += std::to_string(f.index);
      path += ']';
      named = true;
      continue;
    }
    if (i != 0) path += '.';
    if (!f.in_value) {
      path += '?';
      continue;
    }
    named = true;
    // The key is the raw text between the quotes, so it is resolved here, and only if it holds an
    // escape.
    if (std::memchr(f.key, '\\', f.key_len))
      unescape(f.key, f.key + f.key_len, path);
    else
      path.append(f.key, f.key_len);
  }
  if (!named) path.clear();
  return path;
}

// Line and column are counted from the start of the text only when an error is recorded, so
// reading itself keeps no position. The column is the number of bytes between the line start and
// `at`: passing p_ + 1 therefore names the byte at p_ counted from 1. Later errors are ignored,
// which lets callers report freely after a failure.
void reader::record(std::string message, bool syntax, const char* at, std::size_t path_frames) {
  if (failed_) return;
  failed_ = true;
  std::size_t line = 1;
  const char* line_start = base_;
  for (const char* q = base_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  error_.message = std::move(message);
  error_.path = build_path(path_frames);
  error_.line = line;
  error_.column = static_cast<std::size_t>(at - line_start);
  error_.syntax = syntax;
}

bool reader::syntax_error(const char* message, const char* at) {
  record(message, true, at, depth_);
  return false;
}

void reader::fail(std::string message) { record(std::move(message), false, p_, depth_); }

// The path leaves out the innermost level: a second "b" inside the object "a" is reported under
// "a", not "a.b".
void reader::fail_outer(std::string message) {
  // Found on reading a member name: reported where the name ended, before its colon.
  const char* at = depth_ != 0 && frames_[depth_ - 1].object && name_end_ ? name_end_ : p_;
  record(std::move(message), false, at, depth_ == 0 ? 0 : depth_ - 1);
}

// The first byte alone decides, so `tru` counts as a boolean here and fails only when it is read.
value_kind reader::peek() noexcept {
  skip_ws();
  if (p_ == end_) return value_kind::end;
  switch (*p_) {
    case '{': return value_kind::object;
    case '[': return value_kind::array;
    case '"': return value_kind::string;
    case 't':
    case 'f': return value_kind::boolean;
    case 'n': return value_kind::null;
    case '-': return value_kind::number;
    default: return is_digit(*p_) ? value_kind::number : value_kind::invalid;
  }
}

bool reader::enter(bool object) {
  // The limit is checked before the bracket is taken, so the column is just past it.
  if (depth_ >= max_depth) return syntax_error("recursion limit exceeded", p_ + 1);
  // key and key_len stay unset; in_value being false keeps build_path() from touching them.
  frame& f = frames_[depth_++];
  f.object = object;
  f.first = true;
  f.in_value = false;
  f.index = 0;
  ++p_;
  return true;
}

bool reader::begin_object() {
  if (failed_) return false;
  value_kind k = peek();
  if (k == value_kind::object) return enter(true);
  invalid_type("a map");
  return false;
}

bool reader::begin_array() {
  if (failed_) return false;
  value_kind k = peek();
  if (k == value_kind::array) return enter(false);
  invalid_type("a sequence");
  return false;
}

bool reader::next_member(std::string_view& name) {
  if (failed_) return false;
  // There must be an open container and the innermost one must be an object; this is not checked.
  frame& f = frames_[depth_ - 1];
  // Until the next name has been read, an error belongs to the object and not to the member before
  // it.
  f.in_value = false;
  skip_ws();
  if (p_ == end_) return syntax_error("EOF while parsing an object", p_);
  char c = *p_;
  if (c == '}') {
    ++p_;
    --depth_;
    return false;
  }
  // A comma before the first member is not taken here; it falls through to the test for a
  // quotation mark and gives "key must be a string".
  if (c == ',' && !f.first) {
    ++p_;
    skip_ws();
  } else if (f.first) {
    f.first = false;
  } else {
    return syntax_error("expected `,` or `}`", p_ + 1);
  }
  if (p_ == end_) return syntax_error(eof_value, p_);
  c = *p_;
  if (c != '"') {
    // `{}` has returned above, so a closing brace at this point follows a comma.
    if (c == '}') return syntax_error("trailing comma", p_ + 1);
    return syntax_error("key must be a string", p_ + 1);
  }
  const char* raw = p_ + 1;
  const char* raw_end = nullptr;
  if (!parse_string(&name, &raw_end)) return false;
  // The frame points into the text and not at `name`, since reading the member's value may
  // overwrite scratch_ while the path still needs the key.
  f.key = raw;
  f.key_len = static_cast<std::uint32_t>(raw_end - raw);
  f.in_value = true;
  skip_ws();
  name_end_ = p_;
  if (p_ == end_) return syntax_error("EOF while parsing an object", p_);
  if (*p_ != ':') return syntax_error("expected `:`", p_ + 1);
  ++p_;
  return true;
}

bool reader::next_element() {
  if (failed_) return false;
  frame& f = frames_[depth_ - 1];
  bool first = f.first;
  f.first = false;
  // The index moves on at the second and later calls, so while element k is being read it equals
  // k, counted from 0.
  if (!first) ++f.index;
  skip_ws();
  if (p_ == end_) return syntax_error("EOF while parsing a list", p_);
  char c = *p_;
  if (c == ']') {
    ++p_;
    --depth_;
    return false;
  }
  // For `[,` the comma is left in place and the call returns true; reading the element then fails
  // with "expected value".
  if (c == ',' && !first) {
    ++p_;
    skip_ws();
  } else if (!first) {
    return syntax_error("expected `,` or `]`", p_ + 1);
  }
  if (p_ == end_) return syntax_error(eof_value, p_);
  if (*p_ == ']') return syntax_error("trailing comma", p_ + 1);
  return true;
}

// Marks (in the high bit of each byte) the bytes that need a closer look: quotation
// mark, reverse solidus, control characters and bytes of multi-byte UTF-8 sequences.
// Only the lowest mark is exact (borrows may mark bytes above it), which is all the
// scanner uses.
inline std::uint64_t special_bytes(const char* p) noexcept {
  // The XOR makes a wanted byte zero, and subtracting 1 from zero sets its high bit: 0x22 ^ 0x22 =
  // 0, then 0xFF. For 'A' it is 0x63, then 0x62, with no mark. Subtracting 0x20 marks control
  // characters the same way, and v itself marks bytes from 0x80 up.
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  std::uint64_t quote = v ^ (ones * '"');
  std::uint64_t backslash = v ^ (ones * '\\');
  return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((v - ones * 0x20) & ~v) | v) & highs;
}

// Must accept the same bytes as special_bytes() leaves unmarked, as it takes over when fewer than
// eight are left.
inline bool plain_byte(unsigned char c) noexcept { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Each turn of the outer loop handles one run of ordinary text and the quote, escape or error that
// ends it. `start` is where the run not yet copied begins, and `copied` says that scratch_ holds
// what came before. Without escapes the result is a view straight into the text. With `out` null,
// everything is checked and nothing is stored.
bool reader::parse_string(std::string_view* out, const char** raw_end) {
  ++p_;  // opening quote
  const char* start = p_;
  bool copied = false;
  bool bad_utf8 = false;
  for (;;) {
    const char* p = p_;
    const char* const end = end_;
    for (;;) {
      // Eight bytes at a time up to the first byte that is not plain ASCII.
      for (;;) {
        if (end - p >= 8) {
          std::uint64_t special = special_bytes(p);
          if (special == 0) {
            p += 8;
            continue;
          }
          // With the lowest byte first in memory, the lowest mark is the earliest byte: a mark in
          // byte 2 is bit 23, and 23 >> 3 = 2.
          p += std::countr_zero(special) >> 3;
        } else {
          while (p < end && plain_byte(static_cast<unsigned char>(*p))) ++p;
        }
        break;
      }
      if (p == end) break;
      auto c = static_cast<unsigned char>(*p);
      if (c < 0x80) break;  // quotation mark, reverse solidus or control character
      std::size_t n =
          base::utf8_length(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        // Reported once the string has ended: a later problem in it comes first.
        bad_utf8 = true;
        // Steps over the bad byte so that the scan can go on to the end of the string.
        n = 1;
      }
      p += n;
    }
    p_ = p;
    if (p_ == end_) return syntax_error(eof_string, p_);
    char c = *p_;
    if (c == '"') {
      // Points at the closing quote, so the raw name runs from after the opening quote up to here.
      if (raw_end) *raw_end = p_;
      if (out) {
        if (copied) {
          scratch_.append(start, p_);
          *out = scratch_;
        } else {
          *out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        }
      }
      ++p_;
      if (bad_utf8) return syntax_error("invalid unicode code point", p_);
      return true;
    }
    if (c != '\\') {
      // Moved past the byte so that the reported column counts it.
      ++p_;
      return syntax_error("control character (\\u0000-\\u001F) found while parsing a string", p_);
    }
    // An escape: the text so far goes to the scratch buffer when the caller wants it.
    if (out) {
      // The first escape replaces what an earlier string left in scratch_; later ones add to it.
      if (!copied)
        scratch_.assign(start, p_);
      else
        scratch_.append(start, p_);
      copied = true;
    }
    ++p_;
    if (p_ == end_) return syntax_error(eof_string, p_);
    char e = *p_++;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return syntax_error("invalid escape", p_);
    }
    if (e != 'u') {
      if (out) scratch_.push_back(plain);
      start = p_;
      continue;
    }
    auto hex4 = [this](std::uint32_t& n) {
      // Too few bytes count as the end of the text even if one of them is no hex digit: with only
      // `1"` left the error is the EOF one.
      if (end_ - p_ < 4) {
        p_ = end_;
        return syntax_error(eof_string, p_);
      }
      n = 0;
      for (int i = 0; i < 4; ++i) {
        int v = hex_value(*p_++);
        if (v < 0) return syntax_error("invalid escape", p_);
        n = n * 16 + static_cast<std::uint32_t>(v);
      }
      return true;
    };
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return syntax_error("lone leading surrogate in hex escape", p_);
    if (n >= 0xD800 && n <= 0xDBFF) {
      if (p_ == end_) return syntax_error(eof_string, p_);
      if (*p_++ != '\\') return syntax_error("unexpected end of hex escape", p_);
      if (p_ == end_) return syntax_error(eof_string, p_);
      if (*p_++ != 'u') return syntax_error("unexpected end of hex escape", p_);
      std::uint32_t n2 = 0;
      if (!hex4(n2)) return false;
      if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax_error("lone leading surrogate in hex escape", p_);
      n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    }
    if (out) append_utf8(scratch_, n);
    // The next run starts after the escape, so its raw letters are never copied.
    start = p_;
  }
}

// The cursor must be on a digit or '-'. The grammar is checked by hand while an integer is
// gathered in `sig`; a fraction, an exponent or a value beyond 64 bits sends the whole text
// through from_chars instead. With `out` null, syntax and range are still checked.
bool reader::parse_number(number* out) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) return syntax_error(eof_value, p_);
  char c = *p_++;
  std::uint64_t sig = 0;
  bool is_float = false;
  if (c == '0') {
    // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
    if (p_ < end_ && is_digit(*p_)) return syntax_error("invalid number", p_ + 1);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    while (p_ < end_ && is_digit(*p_)) {
      auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tested before multiplying, so sig cannot wrap. The limit is 18446744073709551615: after
      // 1844674407370955161 a final 5 still fits and a 6 does not.
      if (!is_float && (sig > limit / 10 || (sig == limit / 10 && d > limit % 10)))
        is_float = true;  // beyond 64 bits: read as a floating-point number
      else if (!is_float)
        sig = sig * 10 + d;
      ++p_;
    }
  } else {
    return syntax_error("invalid number", p_);
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return syntax_error(eof_value, p_);
    if (!is_digit(*p_)) return syntax_error("invalid number", p_ + 1);
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return syntax_error(eof_value, p_);
    if (!is_digit(*p_++)) return syntax_error("invalid number", p_);
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (!is_float) {
    if (!out) return true;
    if (!negative) {
      out->kind = number::type::u64;
      // Non-negative integers use the unsigned field even when they would fit `i64`.
      out->u = sig;
    } else if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      out->kind = number::type::i64;
      // Negated as unsigned and then cast, so that 2^63 becomes the smallest `i64` without signed
      // overflow.
      out->i = static_cast<std::int64_t>(0 - sig);
    } else {
      // Reached by -0, whose sign an integer would lose, and by integers below -2^63.
      out->kind = number::type::f64;
      out->f = -static_cast<double>(sig);
    }
    return true;
  }
  double v = 0;
  auto res = std::from_chars(start, p_, v);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: find out which from the decimal exponent.
    const char* q = start + (negative ? 1 : 0);
    // Becomes the power of ten of the first nonzero digit: 123.4 gives 2, 5 gives 0, and 0.001,
    // with two zeros after the point, gives -1 - 2 = -3.
    long long magnitude = -1;
    bool leading = true;
    long long frac_zeros = 0;
    while (q < p_ && is_digit(*q)) {
      if (!(leading && *q == '0')) {
        leading = false;
        ++magnitude;
      }
      ++q;
    }
    if (q < p_ && *q == '.') {
      ++q;
      while (q < p_ && is_digit(*q)) {
        if (leading) {
          if (*q == '0')
            ++frac_zeros;
          else
            leading = false;
        }
        ++q;
      }
      if (magnitude < 0) magnitude = -1 - frac_zeros;
    }
    long long exponent = 0;
    if (q < p_ && (*q == 'e' || *q == 'E')) {
      ++q;
      bool eneg = *q == '-';
      if (*q == '-' || *q == '+') ++q;
      while (q < p_) {
        // Digits beyond this size are dropped to keep the sum from overflowing; the sign of the
        // result is long decided by then.
        if (exponent < 100000000) exponent = exponent * 10 + (*q - '0');
        ++q;
      }
      if (eneg) exponent = -exponent;
    }
    // 1e400 gives 0 + 400 and is an error; 1e-400 gives -400 and is read as zero with its sign
    // kept.
    if (magnitude + exponent > 0) return syntax_error("number out of range", p_);
    v = negative ? -0.0 : 0.0;
  } else if (!std::isfinite(v)) {
    return syntax_error("number out of range", p_);
  }
  if (out) {
    out->kind = number::type::f64;
    out->f = v;
  }
  return true;
}

// The caller has taken the first letter after peek(). What follows the word is not looked at: in
// `nullx` the x is rejected by the next structural call or by finish().
bool reader::parse_literal(const char* rest, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p_ == end_) return syntax_error(eof_value, p_);
    if (*p_++ != rest[i]) return syntax_error("expected ident", p_);
  }
  return true;
}

bool reader::read_string(std::string_view& out) {
  if (failed_) return false;
  if (peek() != value_kind::string) {
    invalid_type("a string");
    return false;
  }
  return parse_string(&out, nullptr);
}

bool reader::read_number(number& out) {
  if (failed_) return false;
  if (peek() != value_kind::number) {
    invalid_type("a number");
    return false;
  }
  return parse_number(&out);
}

bool reader::read_bool(bool& out) {
  if (failed_) return false;
  if (peek() != value_kind::boolean) {
    invalid_type("a boolean");
    return false;
  }
  // `out` is set before the rest of the word is checked, so it counts only if the call returns
  // true.
  out = *p_++ == 't';
  return out ? parse_literal("rue", 3) : parse_literal("alse", 4);
}

bool reader::read_null() {
  if (failed_) return false;
  if (peek() != value_kind::null) {
    invalid_type("null");
    return false;
  }
  ++p_;
  return parse_literal("ull", 3);
}

// Calls itself for nested values; enter() refuses levels beyond max_depth, which also bounds this
// recursion.
bool reader::skip_value() {
  switch (peek()) {
    case value_kind::end: return syntax_error(eof_value, p_);
    case value_kind::invalid: return syntax_error("expected value", p_ + 1);
    case value_kind::null: ++p_; return parse_literal("ull", 3);
    case value_kind::boolean: return *p_++ == 't' ? parse_literal("rue", 3) : parse_literal("alse", 4);
    case value_kind::number: return parse_number(nullptr);
    case value_kind::string: return parse_string(nullptr, nullptr);
    case value_kind::array:
      if (!enter(false)) return false;
      while (next_element())
        if (!skip_value()) return false;
      // The loop also ends on an error, so a false from next_element() alone does not mean that
      // the array was closed.
      return !failed_;
    case value_kind::object: {
      if (!enter(true)) return false;
      std::string_view name;
      while (next_member(name))
        if (!skip_value()) return false;
      return !failed_;
    }
  }
  return false;
}

bool reader::skip() {
  if (failed_) return false;
  return skip_value();
}

// Leading whitespace is skipped before the start is noted and the cursor stops right after the
// value, so the text has no space around it; comparing held text with "null" depends on that. On
// failure `out` is unchanged.
bool reader::hold(held_value& out) {
  if (failed_) return false;
  skip_ws();
  const char* start = p_;
  if (!skip_value()) return false;
  out = held_value(std::string_view(start, static_cast<std::size_t>(p_ - start)));
  return true;
}

bool reader::finish() {
  if (failed_) return false;
  skip_ws();
  if (p_ != end_) return syntax_error("trailing characters", p_ + 1);
  return true;
}

// Scalars are parsed in full, so a malformed one is reported as a syntax error instead and the
// position lies after the value. For arrays and objects it stays at the opening bracket.
void reader::invalid_type(std::string_view what) {
  if (failed_) return;
  std::string kind;
  switch (peek()) {
    case value_kind::end: syntax_error(eof_value, p_); return;
    case value_kind::invalid: syntax_error("expected value", p_ + 1); return;
    case value_kind::null:
      ++p_;
      if (!parse_literal("ull", 3)) return;
      kind = "null";
      break;
    case value_kind::boolean: {
      bool t = *p_++ == 't';
      if (!(t ? parse_literal("rue", 3) : parse_literal("alse", 4))) return;
      kind = t ? "boolean `true`" : "boolean `false`";
      break;
    }
    case value_kind::number: {
      number n;
      if (!parse_number(&n)) return;
      kind = describe(n);
      break;
    }
    case value_kind::string: {
      std::string_view s;
      if (!parse_string(&s, nullptr)) return;
      kind = describe_string(s);
      break;
    }
    case value_kind::array: kind = "sequence"; break;
    case value_kind::object: kind = "map"; break;
  }
  std::string message = "invalid type: ";
  message += kind;
  message += ", expected ";
  message += what;
  fail(std::move(message));
}

void reader::invalid_value(std::string_view kind, std::string_view what) {
  std::string message = "invalid value: ";
  message += kind;
  message += ", expected ";
  message += what;
  fail(std::move(message));
}

namespace {

template <class U>
const char* parse_digits(std::string_view text, bool negative, U limit, U& magnitude) noexcept {
  magnitude = 0;
  // Reached with a sign and nothing after it, since fully empty text is caught by the callers.
  if (text.empty()) return "invalid digit found in string";
  for (char c : text) {
    if (!is_digit(c)) return "invalid digit found in string";
    auto d = static_cast<U>(c - '0');
    // Asks whether magnitude * 10 + d would pass the limit, without computing it. For 127, after
    // 12 a 7 gives (127 - 7) / 10 = 12 and fits; an 8 gives 11 and does not. As digits go left to
    // right, "300x" with limit 255 is too large before the x is seen.
    if (magnitude > (limit - d) / 10)
      return negative ? "number too small to fit in target type" : "number too large to fit in target type";
    magnitude = magnitude * 10 + d;
  }
  return nullptr;
}

}  // namespace

const char* parse_decimal(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out) noexcept {
  if (text.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Adding 1 before negating avoids overflow for the smallest `i64`: -128 gives 127 + 1 = 128, the
  // largest magnitude allowed.
  std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  std::uint64_t magnitude = 0;
  if (const char* problem = parse_digits(text, negative, limit, magnitude)) return problem;
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return nullptr;
}

const char* parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t& out) noexcept {
  if (text.empty()) return "cannot parse integer from empty string";
  // A '-' is left in place, so parse_digits() rejects it as an invalid digit.
  if (text[0] == '+') text.remove_prefix(1);
  return parse_digits(text, false, max, out);
}

std::string describe(const number& n) {
  std::string kind;
  if (n.kind == number::type::f64) {
    // format_double() writes at most 24 characters and no terminator is relied on; its return
    // value gives the length.
    char buf[32];
    kind = "floating point `";
    kind.append(buf, format_double(n.f, buf));
  } else {
    kind = "integer `";
    kind += n.kind == number::type::u64 ? std::to_string(n.u) : std::to_string(n.i);
  }
  kind += '`';
  return kind;
}

std::string describe_string(std::string_view text) {
  std::string kind = "string ";
  append_quoted(kind, text);
  return kind;
}

// The path prefix is dropped when empty, as for an error at the top level; the position is written
// in either case.
std::string error::detail() const {
  std::string s;
  if (!path.empty()) {
    s += path;
    s += ": ";
  }
  s += message;
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

}  // namespace json
