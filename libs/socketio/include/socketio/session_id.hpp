#pragma once

#include <string>

namespace socketio {

// 128 random bits from the kernel's CSPRNG as base64url without padding (22 characters).
// Throws std::system_error when the kernel cannot supply random bytes.
std::string random_id();

}  // namespace socketio
