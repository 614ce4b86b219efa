#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Loader for `.env` files: KEY=VALUE lines that fill in environment variables the process
// does not have yet.
//
// Syntax, one assignment per line:
//   - blank lines and lines whose first non-blank character is `#` are skipped;
//   - an optional `export ` before the key is dropped;
//   - the key is a letter or `_`, then letters, digits, `_` or `.`;
//   - blanks around `=` are dropped;
//   - an unquoted value runs to the end of the line, trailing blanks dropped; a `#` that starts
//     the value or follows a blank starts a comment (`A=b#c` gives "b#c", `A=b #c` gives "b");
//   - a single-quoted value is taken literally;
//   - a double-quoted value knows the escapes \n \t \r \" \\ \$; any other backslash is kept
//     as it stands (as a shell does inside double quotes);
//   - quoted values may span lines; after the closing quote only blanks and a comment may follow.
// A UTF-8 byte-order mark at the start is skipped and CR LF line ends count as LF.
// There is no variable expansion: `$` is an ordinary character.
namespace dotenv {

struct Entry {
  std::string key;
  std::string value;
  bool operator==(const Entry&) const = default;
};

struct ParseResult {
  std::vector<Entry> entries;             // in file order; empty when the text is malformed
  std::optional<std::size_t> error_line;  // 1-based line of the first malformed assignment
  bool ok() const { return !error_line; }
};

// Parses the text of a `.env` file. Pure: touches neither the file system nor the environment.
ParseResult parse(std::string_view text);

// The first regular file named ".env" in `dir` or one of its parents.
std::optional<std::filesystem::path> find(const std::filesystem::path& dir);

enum class Outcome { loaded, not_found, unreadable, malformed };

// Finds the `.env` file from the working directory upwards and sets each of its variables
// that the environment does not have yet (an already set variable wins, also when it is set
// to the empty text; of two lines with the same key the first wins). A malformed file is
// ignored as a whole: nothing of it is set, so a half-read file never leaves the process
// with a mix of its values and the defaults. Not thread-safe (setenv): call it before
// other threads read the environment.
Outcome load();

}  // namespace dotenv
