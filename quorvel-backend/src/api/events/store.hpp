#pragma once

#include <orm/orm.hpp>

#include <string>
#include <string_view>

namespace api::events {

// "<what>: <error>", the form in which a failed operation is reported on standard error.
std::string failure(std::string_view what, const orm::Error& error);

}  // namespace api::events
