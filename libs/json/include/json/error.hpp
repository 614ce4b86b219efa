#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

namespace json {

// A failed read. `syntax` failures are malformed JSON text (answered 400 by the HTTP
// layer); the others are well-formed JSON that does not fit the target type (422).
struct error {
  std::string message;  // e.g. "invalid type: null, expected i64"
  std::string path;     // member path such as "event_data.driver_data.name", or empty
  std::size_t line = 0;
  std::size_t column = 0;
  bool syntax = false;

  // The text clients see: optional "path: ", the message, " at line L column C".
  std::string detail() const;
};

// Either a value or an error; decoding never throws.
template <class T>
class result {
 public:
  result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  result(json::error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const json::error& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, json::error> v_;
};

}  // namespace json
