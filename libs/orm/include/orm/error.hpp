#pragma once
// Errors of the object-relational layer, handed back as values.

#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace pg {
class Error;
}

namespace orm {

struct Error {
  enum class Kind {
    connection,          // no connection, or it broke
    execution,           // the server refused a statement
    client,              // the client could not send or read a value as asked
    type,                // a row did not fit the Model (missing or NULL required column)
    null_model,          // every column of the Model was NULL or missing (nullable read only)
    record_not_updated,  // an update matched no row
    custom,              // this layer's own checks (migration bookkeeping, ...)
  };

  Kind kind = Kind::custom;
  std::string text;
  std::string sqlstate;
  // The violated constraint's name, when the server gave one (unique, foreign key, check).
  // Its initializer lets this layer's own errors leave it out of their braces.
  std::string constraint{};

  // "Execution Error: " + the server's text, "Custom Error: " + text, ...
  std::string message() const;
};

Error from_pg(const pg::Error& e);

template <class T>
using Result = boost::system::result<T, Error>;

// Result::value() on an error throws this.
struct Exception : std::runtime_error {
  explicit Exception(const Error& e) : std::runtime_error(e.message()), error(e) {}
  Error error;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace orm
