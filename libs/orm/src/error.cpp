/*
 * Converts database client errors into this layer's Error and gives each kind its message prefix.
 */
#include "orm/error.hpp"

#include <pg/pg.hpp>

namespace orm {

std::string Error::message() const {
  switch (kind) {
    case Kind::connection: return "Connection Error: " + text;
    case Kind::execution: return "Execution Error: " + text;
    case Kind::client: return "Client Error: " + text;
    case Kind::type: return "Type Error: " + text;
    case Kind::null_model: return "Null Error: " + text;
    case Kind::record_not_updated: return "Record Not Updated: " + text;
    case Kind::custom: return "Custom Error: " + text;
  }
  // Reached only if kind holds a value outside the enumeration.
  return text;
}

// A timeout counts as a connection error. The SQLSTATE and constraint name are kept beside the
// text, so callers need not parse the message.
Error from_pg(const pg::Error& e) {
  Error out;
  switch (e.kind()) {
    case pg::Error::Kind::query: out.kind = Error::Kind::execution; break;
    case pg::Error::Kind::connection:
    case pg::Error::Kind::timeout: out.kind = Error::Kind::connection; break;
    case pg::Error::Kind::usage: out.kind = Error::Kind::client; break;
  }
  out.text = e.what();
  out.sqlstate = e.sqlstate();
  out.constraint = e.constraint();
  return out;
}

// The hook that Boost's result type calls when a value is demanded from a failed result.
void throw_exception_from_error(const Error& e, const boost::source_location&) { throw Exception(e); }

}  // namespace orm
