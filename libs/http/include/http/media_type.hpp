#pragma once
// Media types as request headers carry them (Content-Type).

#include <string_view>

namespace http {

// A Content-Type value that names a JSON media type: "application/json" or an application
// subtype with the suffix "+json", parameters allowed, compared without regard to case;
// only tab and visible ASCII.
bool is_json_media_type(std::string_view content_type);

}  // namespace http
