#pragma once
// Percent-decoding shared by the router (path parameters) and the query readers.

#include <string>
#include <string_view>

namespace http::detail {

// Decodes "%XX" escapes; an invalid escape stays as written. With plus_is_space, "+" is
// read as a blank (query strings); otherwise it stays "+" (paths).
std::string percent_decode(std::string_view s, bool plus_is_space);

}  // namespace http::detail
