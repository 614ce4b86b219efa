/*
 * Decides whether a Content-Type value names JSON. The text is first held to tab and printable
 * ASCII; then MediaType walks it once from left to right with a single cursor, and the type and
 * subtype it hands back are views into the caller's text. Parameters are checked for form only and
 * then dropped.
 */
#include "http/media_type.hpp"

#include <boost/beast/core/string.hpp>

namespace http {

namespace beast = boost::beast;

namespace {

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Parses "type/subtype *( OWS ";" OWS [ name=value ] )" with a token or quoted-string value.
class MediaType {
 public:
  explicit MediaType(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool parse(std::string_view& type, std::string_view& subtype) {
    skip_ows();
    type = token();
    if (type.empty() || !eat('/')) return false;
    subtype = token();
    if (subtype.empty()) return false;
    for (;;) {
      skip_ows();
      if (p_ == end_) return true;
      if (!eat(';')) return false;
      skip_ows();
      // Empty parameters pass: "a/b;" ends here, and in "a/b;;c=d" the second ';' is left for the
      // next round to eat.
      if (p_ == end_ || *p_ == ';') continue;
      if (token().empty() || !eat('=')) return false;
      if (p_ != end_ && *p_ == '"') {
        if (!quoted_string()) return false;
      } else if (token().empty()) {
        return false;
      }
    }
  }

 private:
  std::string_view token() {
    const char* start = p_;
    while (p_ != end_ && is_tchar(*p_)) ++p_;
    return {start, static_cast<std::size_t>(p_ - start)};
  }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  void skip_ows() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
  }
  bool quoted_string() {
    ++p_;
    while (p_ != end_) {
      const char c = *p_++;
      if (c == '"') return true;
      if (c == '\\') {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string; with nothing after it the string is unterminated.
        if (p_ == end_) return false;
        ++p_;
      }
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool is_json_media_type(std::string_view content_type) {
  for (char c : content_type) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  std::string_view type, subtype;
  if (!MediaType(content_type).parse(type, subtype)) return false;
  if (!beast::iequals(type, "application")) return false;
  if (beast::iequals(subtype, "json")) return true;
  // The size test keeps substr() in range and refuses a bare "+json"; "problem+json" passes.
  return subtype.size() > 5 && beast::iequals(subtype.substr(subtype.size() - 5), "+json");
}

}  // namespace http
