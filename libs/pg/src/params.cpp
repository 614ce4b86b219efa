/*
 * Collects connection settings, builds errors and turns statement parameters into the text that
 * libpq is given. Each add call records one offset, and all but the null one append their text to
 * a shared buffer. pointers() runs last, turning the offsets into C string pointers in the order
 * of the adds.
 */
#include "pg/pg.hpp"

#include <charconv>

namespace pg {

ConnectParams& ConnectParams::set(std::string keyword, std::string value) {
  for (auto& [k, v] : values) {
    // A repeated keyword overwrites its value in place and keeps its position.
    if (k == keyword) {
      v = std::move(value);
      return *this;
    }
  }
  values.emplace_back(std::move(keyword), std::move(value));
  return *this;
}

const std::string* ConnectParams::find(std::string_view keyword) const {
  for (const auto& [k, v] : values)
    if (k == keyword) return &v;
  return nullptr;
}

Error::Error(Kind kind, std::string message, std::string sqlstate, std::string constraint)
    : std::runtime_error(std::move(message)),
      kind_(kind),
      sqlstate_(std::move(sqlstate)),
      constraint_(std::move(constraint)) {}

// Every value is stored NUL-terminated in one buffer; libpq reads text-format
// parameters as C strings.
void Params::add_null() { offsets_.push_back(-1); }

void Params::add_text(std::string_view text) {
  // Checked before anything is stored, so a refused text leaves the parameters unchanged.
  if (text.find('\0') != std::string_view::npos)
    throw Error(Error::Kind::usage, "text parameter " + std::to_string(size() + 1) +
                                        " contains a NUL byte, which PostgreSQL text cannot hold");
  // Offsets survive the buffer's reallocation as it grows, where pointers would not: "ab" then 7
  // gives 0 and 3.
  offsets_.push_back(static_cast<std::ptrdiff_t>(buffer_.size()));
  buffer_.append(text);
  buffer_.push_back('\0');
}

namespace {
void append_integer(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

template <class T>
void append_array(std::string& out, const T* data, std::size_t n) {
  // With n of 0 this yields "{}" and never reads data.
  out.push_back('{');
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    append_integer(out, data[i]);
  }
  out.push_back('}');
  out.push_back('\0');
}
}  // namespace

void Params::add_integer(std::int64_t value) {
  offsets_.push_back(static_cast<std::ptrdiff_t>(buffer_.size()));
  append_integer(buffer_, value);
  buffer_.push_back('\0');
}

void Params::add_bool(bool value) {
  offsets_.push_back(static_cast<std::ptrdiff_t>(buffer_.size()));
  // Length 2 copies the literal's own terminator too.
  buffer_.append(value ? "t" : "f", 2);
}

void Params::add_array(const std::int16_t* data, std::size_t n) {
  offsets_.push_back(static_cast<std::ptrdiff_t>(buffer_.size()));
  append_array(buffer_, data, n);
}

void Params::add_array(const std::int32_t* data, std::size_t n) {
  offsets_.push_back(static_cast<std::ptrdiff_t>(buffer_.size()));
  append_array(buffer_, data, n);
}

void Params::add_array(const std::int64_t* data, std::size_t n) {
  offsets_.push_back(static_cast<std::ptrdiff_t>(buffer_.size()));
  append_array(buffer_, data, n);
}

// The pointers lead into buffer_, so a later add may leave them dangling.
std::vector<const char*> Params::pointers() const {
  std::vector<const char*> out;
  out.reserve(offsets_.size());
  for (std::ptrdiff_t off : offsets_) out.push_back(off < 0 ? nullptr : buffer_.data() + off);
  return out;
}

}  // namespace pg
