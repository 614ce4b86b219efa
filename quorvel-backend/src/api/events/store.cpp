/*
 * Copies the context, then appends a colon and the error's message.
 */
#include "api/events/store.hpp"

namespace api::events {

std::string failure(std::string_view what, const orm::Error& error) {
  std::string out(what);
  out += ": ";
  out += error.message();
  return out;
}

}  // namespace api::events
