// Text-format value decoders. They run once per value read, so they avoid allocation
// (apart from the output itself) and locale-dependent parsing.
#include "pg/pg.hpp"

#include <charconv>

namespace pg::detail {

namespace {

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
  return decode_braced_array(text, out);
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
