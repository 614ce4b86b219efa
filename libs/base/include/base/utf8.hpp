#pragma once
// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF.

#include <cstddef>
#include <string_view>

namespace base {

// Length of the well-formed UTF-8 sequence at p (1 to 4; p < end), or 0 when it is not well
// formed. When `prefix` is given it receives the length of the longest start of a well-formed
// sequence at p (at least 1): the bytes that one replacement character stands for.
inline std::size_t utf8_length(const unsigned char* p, const unsigned char* end,
                               std::size_t* prefix = nullptr) noexcept {
  const unsigned char c = p[0];
  if (prefix) *prefix = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong below U+10000
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  const auto avail = static_cast<std::size_t>(end - p);
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= avail) return 0;
    const unsigned char x = p[k];
    if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return 0;
    if (prefix) *prefix = k + 1;
  }
  return len;
}

// The same for the sequence at s[i] (i < s.size()).
inline std::size_t utf8_length(std::string_view s, std::size_t i, std::size_t* prefix = nullptr) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return utf8_length(p + i, p + s.size(), prefix);
}

// True when all of `s` is well-formed UTF-8.
inline bool valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace base
