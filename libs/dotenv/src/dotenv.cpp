/*
 * Reads assignments from a text and puts them into the process environment. load() has find()
 * climb from the working directory to a file, then hands its text to parse(), which normalises
 * line ends and runs a Parser over the result; setenv is reached only when the whole text has
 * parsed. The Parser's methods share one cursor: each reader starts where the last one stopped, so
 * the order of calls in assignment() is the grammar.
 */
#include "dotenv/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace dotenv {
namespace {

// A newline is no blank, so skip_blanks() stays on the current line: `A=` followed by a line `B=1`
// gives A the empty text.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// Cursor over the text; every failure is reported as the line on which the assignment began.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  ParseResult run() {
    ParseResult result;
    while (true) {
      skip_blanks();
      if (at_end()) break;
      const char c = text_[pos_];
      if (c == '\n') {
        advance();
        continue;
      }
      if (c == '#') {
        skip_to_line_end();
        continue;
      }
      const std::size_t start_line = line_;
      auto entry = assignment();
      if (!entry) {
        result.entries.clear();
        result.error_line = start_line;
        return result;
      }
      result.entries.push_back(std::move(*entry));
    }
    return result;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // NUL at the end lets callers compare without a bounds check. A NUL in the text looks the same,
  // so the check after a closing quote asks at_end() too.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  // The one place that counts lines. Code that steps pos_ directly has already ruled out a newline
  // there.
  void advance() {
    if (text_[pos_] == '\n') ++line_;
    ++pos_;
  }
  void skip_blanks() {
    while (!at_end() && is_blank(text_[pos_])) ++pos_;
  }
  void skip_to_line_end() {
    while (!at_end() && text_[pos_] != '\n') ++pos_;
  }

  std::optional<Entry> assignment() {
    std::string key = read_key();
    skip_blanks();
    // "export KEY=..." drops the word; "export=..." is a key of that name.
    if (key == "export" && peek() != '=') {
      key = read_key();
      skip_blanks();
    }
    // read_key() also takes digits and dots at the front, so `1A` is read whole and refused here;
    // `A-B` stops at the dash, which is not `=`.
    if (key.empty() || !is_key_start(key.front()) || peek() != '=') return std::nullopt;
    ++pos_;
    skip_blanks();

    std::optional<std::string> value;
    const char quote = peek();
    if (quote == '\'') {
      value = single_quoted();
    } else if (quote == '"') {
      value = double_quoted();
    } else {
      value = unquoted();
    }
    // The environment cannot hold a NUL byte: such a value would be cut short silently.
    if (!value || value->find('\0') != std::string::npos) return std::nullopt;
    if (quote == '\'' || quote == '"') {
      // After a closing quote: blanks, then a comment or the line end.
      skip_blanks();
      if (peek() == '#') skip_to_line_end();
      if (!at_end() && peek() != '\n') return std::nullopt;
    }
    return Entry{std::move(key), std::move(*value)};
  }

  std::string read_key() {
    const std::size_t begin = pos_;
    while (!at_end() && is_key_char(text_[pos_])) ++pos_;
    return std::string(text_.substr(begin, pos_ - begin));
  }

  std::string unquoted() {
    const std::size_t begin = pos_;
    // One past the last value character. With `abc # note` it is 4 when the `#` is met, and
    // trimming takes it to 3.
    std::size_t end = begin;
    while (!at_end() && text_[pos_] != '\n') {
      if (text_[pos_] == '#' && (pos_ == begin || is_blank(text_[pos_ - 1]))) {
        skip_to_line_end();
        break;
      }
      ++pos_;
      end = pos_;
    }
    while (end > begin && is_blank(text_[end - 1])) --end;
    return std::string(text_.substr(begin, end - begin));
  }

  std::optional<std::string> single_quoted() {
    ++pos_;
    std::string value;
    while (!at_end() && text_[pos_] != '\'') {
      value += text_[pos_];
      advance();
    }
    if (at_end()) return std::nullopt;
    ++pos_;
    return value;
  }

  std::optional<std::string> double_quoted() {
    ++pos_;
    std::string value;
    while (!at_end() && text_[pos_] != '"') {
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) {
        const char next = text_[pos_ + 1];
        // NUL means no known escape: the backslash is then copied alone below and the next
        // character is read in its own right, so `\U` stays `\U`.
        char out = '\0';
        switch (next) {
          case 'n': out = '\n'; break;
          case 't': out = '\t'; break;
          case 'r': out = '\r'; break;
          case '"':
          case '\\':
          case '$': out = next; break;
          default: break;
        }
        if (out != '\0') {
          value += out;
          pos_ += 2;
          continue;
        }
      }
      value += text_[pos_];
      advance();
    }
    if (at_end()) return std::nullopt;
    ++pos_;
    return value;
  }

  // Only a view: the text must outlive the Parser, which is why parse() holds the normalised copy
  // in a local.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

// Drops a CR only when an LF follows, also inside quotes; a lone CR stays.
std::string normalise(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

ParseResult parse(std::string_view text) {
  const std::string normalised = normalise(text);
  return Parser(normalised).run();
}

std::optional<std::filesystem::path> find(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path current = std::filesystem::absolute(dir, ec);
  if (ec) return std::nullopt;
  while (true) {
    std::filesystem::path candidate = current / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    // The root has been tried by now, and its parent is itself, so climbing on would never end.
    if (!current.has_relative_path()) return std::nullopt;
    current = current.parent_path();
  }
}

Outcome load() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Outcome::not_found;
  const auto file = find(cwd);
  if (!file) return Outcome::not_found;

  std::ifstream in(*file, std::ios::binary);
  if (!in) return Outcome::unreadable;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Outcome::unreadable;

  const ParseResult parsed = parse(text);
  if (!parsed.ok()) return Outcome::malformed;
  for (const Entry& e : parsed.entries) {
    ::setenv(e.key.c_str(), e.value.c_str(), /*overwrite=*/0);
  }
  return Outcome::loaded;
}

}  // namespace dotenv
