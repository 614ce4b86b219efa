/*
 * Runs a table of Content-Type values through is_json_media_type and compares the verdict with the
 * expected flag. Accepted are application/json and application subtypes that end in +json, in
 * either letter case and with well-formed parameters; a malformed parameter spoils an otherwise
 * good type.
 */
#include "http/media_type.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ContentType, OnlyJsonMediaTypesAreAccepted) {
  struct Case {
    const char* value;
    bool json;
  };
  // Near misses count as much as good values: json-seq merely begins with json, and +json has
  // nothing before its suffix.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON;Charset=UTF-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json ; a=b;c=d", true},
      {"application/json;", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON", true},
      {"application/json\t", true},
      {"text/json", false},
      {"application/x-www-form-urlencoded", false},
      {"application/jsonp", false},
      {"application/json-seq", false},
      {"application/+json", false},
      {"application/", false},
      {"/json", false},
      {"application json", false},
      {"application/json; charset", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json, text/plain", false},
      {"", false},
      {"application/json\x7f", false},
      {"application/json; name=\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(http::is_json_media_type(c.value), c.json) << c.value;
}

}  // namespace
