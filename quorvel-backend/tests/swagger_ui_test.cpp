/*
 * Checks the embedded Swagger UI assets: their bytes, content types, lookup by name and ETags. The
 * byte comparison reads the npm package from disk, so it needs node_modules under
 * QUORVEL_SOURCE_DIR, or under the working directory when that is unset. The other cases use only
 * the embedded data.
 */
#include "swagger_ui.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Binary mode avoids newline translation, which would spoil a byte comparison. A file that cannot
// be opened yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string dist(const std::string& name) {
  const char* src = std::getenv("QUORVEL_SOURCE_DIR");
  return std::string(src ? src : ".") + "/node_modules/swagger-ui-dist/" + name;
}

}  // namespace

// The embedded bytes are the package's files, byte for byte, with the right content types.
TEST(SwaggerUi, EmbedsThePackageFilesUnchanged) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"index.css", "text/css; charset=utf-8"},
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
      {"swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8"},
      {"favicon-16x16.png", "image/png"},
      {"favicon-32x32.png", "image/png"},
      {"oauth2-redirect.html", "text/html; charset=utf-8"},
      {"oauth2-redirect.js", "text/javascript; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const swagger_ui::Asset* a = swagger_ui::find(c.name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->content_type, c.type);
    const std::string want = read_file(dist(c.name));
    // Stops here when the package file is missing, since read_file reports that only as empty
    // text.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(a->body.size(), want.size());
    // A plain boolean check keeps a mismatch from printing whole bundles.
    EXPECT_TRUE(a->body == want);
  }
}

TEST(SwaggerUi, InitializerPointsAtTheDocument) {
  const swagger_ui::Asset* a = swagger_ui::find("swagger-initializer.js");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->content_type, "text/javascript; charset=utf-8");
  EXPECT_NE(a->body.find("url: \"/api/openapi.json\""), std::string_view::npos);
  EXPECT_EQ(a->body.find("petstore"), std::string_view::npos);
}

TEST(SwaggerUi, EmptyNameIsThePageAndUnknownNamesAreAbsent) {
  ASSERT_NE(swagger_ui::find(""), nullptr);
  EXPECT_EQ(swagger_ui::find("")->name, "index.html");
  // Lookup is exact: case, a path prefix or a trailing slash each make a name unknown.
  for (const char* n : {"package.json", "swagger-ui.js.map", "../index.html", "INDEX.HTML", "index.html/"})
    EXPECT_EQ(swagger_ui::find(n), nullptr) << n;
}

TEST(SwaggerUi, EtagsAreQuotedAndDistinct) {
  auto all = swagger_ui::assets();
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& e = all[i].etag;
    // Two quotes plus at least one character between them.
    ASSERT_GE(e.size(), 3u);
    EXPECT_EQ(e.front(), '"');
    EXPECT_EQ(e.back(), '"');
    for (size_t j = 0; j < i; ++j) EXPECT_NE(e, all[j].etag) << all[i].name << " " << all[j].name;
  }
}
