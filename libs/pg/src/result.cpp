// Text-format value decoders. They run once per value read, so they avoid allocation
// (apart from the output itself) and locale-dependent parsing.
#include "pg/pg.hpp"

#include <charconv>

namespace pg::detail {

namespace {
template <class T>
bool decode_integer(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// One-dimensional integer arrays as PostgreSQL writes them: "{1,2,3}", "{}", optionally
// preceded by explicit bounds ("[0:2]={1,2,3}"). NULL elements and nested arrays do not
// fit a vector of integers and are refused.
template <class T>
bool decode_array(std::string_view text, std::vector<T>& out) {
  out.clear();
  if (!text.empty() && text.front() == '[') {
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return false;
    text.remove_prefix(eq + 1);
  }
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  text = text.substr(1, text.size() - 2);
  if (text.empty()) return true;
  out.reserve(text.size() / 2 + 1);
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    T value;
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc()) return false;
    out.push_back(value);
    if (next == end) return true;
    if (*next != ',') return false;
    p = next + 1;
  }
}
}  // namespace

bool decode(std::string_view text, std::int16_t& out) { return decode_integer(text, out); }
bool decode(std::string_view text, std::int32_t& out) { return decode_integer(text, out); }
bool decode(std::string_view text, std::int64_t& out) { return decode_integer(text, out); }

bool decode(std::string_view text, bool& out) {
  if (text == "t") {
    out = true;
    return true;
  }
  if (text == "f") {
    out = false;
    return true;
  }
  return false;
}

bool decode(std::string_view text, std::string& out) {
  out.assign(text);
  return true;
}

bool decode(std::string_view text, std::string_view& out) {
  out = text;
  return true;
}

bool decode(std::string_view text, std::vector<std::int16_t>& out) { return decode_array(text, out); }
bool decode(std::string_view text, std::vector<std::int32_t>& out) { return decode_array(text, out); }
bool decode(std::string_view text, std::vector<std::int64_t>& out) { return decode_array(text, out); }

}  // namespace pg::detail
