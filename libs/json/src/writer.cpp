/*
 * Turns strings, integers and doubles into JSON text, appended to the string that out_ points to.
 * A value's method calls separate() first, then appends the text and sets need_comma_, and this
 * order carries the comma state from one value to the next. A double that is not finite goes to
 * null() instead, before anything is written. append_string copies plain runs in one piece and
 * stops for bytes that need an escape or a replacement.
 */
#include "json/writer.hpp"

#include "base/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace json {

namespace {

// 0: copied as is; 1: needs an escape; 2: first byte of a multi-byte UTF-8 sequence or
// an invalid byte (checked by utf8_length).
constexpr unsigned char byte_class(unsigned char c) {
  if (c < 0x20 || c == '"' || c == '\\') return 1;
  if (c >= 0x80) return 2;
  return 0;
}

// Filled at compile time, so append_string classifies a byte with one lookup.
struct class_table {
  unsigned char v[256];
  constexpr class_table() : v{} {
    for (int i = 0; i < 256; ++i) v[i] = byte_class(static_cast<unsigned char>(i));
  }
};
constexpr class_table classes;

}  // namespace

// value must be finite, since inf and nan yield no digits to lay out. out needs room for 24
// characters, as for a sign, 17 digits, the point and e-308. No terminating NUL is written; the
// result is the length.
std::size_t format_double(double value, char* out) noexcept {
  // Shortest digits from to_chars in scientific form ("d.ddde±x"), laid out like the
  // usual shortest-round-trip printers: plain decimals for exponents -5 .. 15, else
  // exponent form; integral values keep a ".0".
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* s = sci;
  char* o = out;
  if (*s == '-') {
    *o++ = '-';
    ++s;
  }
  char digits[20];
  int len = 0;
  const char* e = s;
  while (e < res.ptr && *e != 'e') {
    if (*e != '.') digits[len++] = *e;
    ++e;
  }
  int exp10 = 0;
  if (e < res.ptr) {
    ++e;
    bool neg = *e == '-';
    if (*e == '-' || *e == '+') ++e;
    while (e < res.ptr) exp10 = exp10 * 10 + (*e++ - '0');
    if (neg) exp10 = -exp10;
  }
  if (len == 1 && digits[0] == '0') {
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o - out) + 3;
  }
  // 1500 arrives as 1.5e+03: digits "15", len 2, exp10 3, so kk = 4 and k = 2, and two zeros are
  // padded to give 1500.0. 12.5 has kk = 2 and k = -1 and is split after two digits. 0.00125 has
  // kk = -2 and gets two zeros after the point. 1e16 has kk = 17 and keeps its exponent.
  int kk = exp10 + 1;  // position of the decimal point relative to the digits
  int k = kk - len;    // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    std::memcpy(o, digits, static_cast<std::size_t>(len));
    o += len;
    for (int i = len; i < kk; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else if (kk > 0 && kk <= 16) {
    std::memcpy(o, digits, static_cast<std::size_t>(kk));
    o += kk;
    *o++ = '.';
    std::memcpy(o, digits + kk, static_cast<std::size_t>(len - kk));
    o += len - kk;
  } else if (kk > -5 && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = kk; i < 0; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<std::size_t>(len));
    o += len;
  } else {
    *o++ = digits[0];
    if (len > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<std::size_t>(len - 1));
      o += len - 1;
    }
    *o++ = 'e';
    o = std::to_chars(o, o + 8, kk - 1).ptr;
  }
  return static_cast<std::size_t>(o - out);
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const auto* run = p;
  while (p < end) {
    unsigned char cls = classes.v[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 2) {
      std::size_t n = base::utf8_length(p, end);
      if (n != 0) {
        p += n;
        continue;
      }
    }
    // Reached by bytes that cannot be copied. The pending run must go out first to keep the order,
    // then a new run starts behind the byte. A rejected UTF-8 byte becomes one U+FFFD and scanning
    // resumes at the very next byte.
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    unsigned char c = *p++;
    run = p;
    if (cls == 2) {
      out.append("\xEF\xBF\xBD", 3);
      continue;
    }
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(u, 6);
      }
    }
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  out.push_back('"');
}

writer& writer::value(double v) {
  if (!std::isfinite(v)) return null();
  separate();
  char buf[32];
  out_->append(buf, format_double(v, buf));
  need_comma_ = true;
  return *this;
}

namespace {

template <class I>
void append_integer(std::string& out, I v) {
  // The longest results, INT64_MIN and UINT64_MAX, take 20 characters, so to_chars cannot run out
  // of room.
  char buf[24];
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

}  // namespace

writer& writer::signed_value(std::int64_t v) {
  separate();
  append_integer(*out_, v);
  need_comma_ = true;
  return *this;
}

writer& writer::unsigned_value(std::uint64_t v) {
  separate();
  append_integer(*out_, v);
  need_comma_ = true;
  return *this;
}

}  // namespace json
