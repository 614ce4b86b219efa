#pragma once

#include <span>
#include <string_view>

// The Swagger UI files of the documentation page, embedded in the binary at build time.
namespace swagger_ui {

struct Asset {
  std::string_view name;          // file name below the page's folder, e.g. "index.html"
  std::string_view content_type;  // value of the Content-Type header
  std::string_view etag;          // strong validator, quotes included
  std::string_view body;
};

// Every embedded file, in a fixed order.
std::span<const Asset> assets();

// The file served at `name` below the page's folder; the empty name is the page itself.
const Asset* find(std::string_view name);

}  // namespace swagger_ui
