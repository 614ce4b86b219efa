#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},          // €
      {"\xE2\x9C\x93", true},          // check mark
      {"\xF0\x9F\x8F\x81", true},      // chequered flag
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is a character like any other
      {"\xC3", false},                 // truncated
      {"\xF0\x9F\x8F", false},         // truncated four-byte sequence
      {"\xC0\xAF", false},             // overlong "/"
      {"\xE0\x80\xAF", false},         // overlong
      {"\xF0\x8F\xBF\xBF", false},     // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},     // no such lead byte
      {"\x80", false},                 // stray continuation
      {"\xFF", false},                 // never in UTF-8
      {"a\xE2\x82z", false},           // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(base::valid_utf8(c.text), c.ok) << c.text;
}

TEST(Utf8, LengthAndLongestWellFormedStart) {
  const struct {
    std::string text;
    std::size_t length;
    std::size_t prefix;
  } cases[] = {
      {"a", 1, 1},
      {"\xC3\xA9x", 2, 2},
      {"\xF0\x9F\x8F\x81", 4, 4},
      {"\xFF", 0, 1},
      {"\x80\x80", 0, 1},
      {"\xE2\x82z", 0, 2},     // one replacement for the two bytes, then "z"
      {"\xF0\x9F\x8F", 0, 3},  // cut short at the end of the text
      {"\xED\xA0\x80", 0, 1},  // a surrogate's second byte is out of range
      {"\xE0\x80\xAF", 0, 1},
  };
  for (const auto& c : cases) {
    std::size_t prefix = 0;
    EXPECT_EQ(base::utf8_length(c.text, 0, &prefix), c.length) << c.text;
    EXPECT_EQ(prefix, c.prefix) << c.text;
  }
}
