#pragma once

#include <http/router.hpp>

#include <memory>
#include <string>

// The routes that serve the API document: the OpenAPI text and the Swagger UI page that shows it.
namespace document_routes {

inline constexpr std::string_view document_path = "/api/openapi.json";
inline constexpr std::string_view page_path = "/api/swagger-ui";

// GET "/api/openapi.json" answers `document` (serialised once, shared by every answer);
// "/api/swagger-ui" redirects (303) to "/api/swagger-ui/", which serves the page; the page's
// files are served below it with an ETag, answered 304 when the client already has them.
http::Router router(std::shared_ptr<const std::string> document);

}  // namespace document_routes
