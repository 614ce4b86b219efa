// Splitting what `curl -i` prints into status, headers and body.
#include "testsupport/http_request.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace {

using testsupport::parse_http_answer;

// Each row runs through the same three checks. The ETag row has a colon inside its value, so only
// the first colon may split name from value, and the quotes stay. In the 415 row the whole 100
// head is dropped before status and headers are read.
TEST(ParseHttpAnswer, SplitsStatusHeadersAndBody) {
  struct Case {
    const char* name;
    std::string printed;
    int status;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  const Case cases[] = {
      {"names lower-cased, values without leading blanks",
       "HTTP/1.1 200 OK\r\nContent-Type:   text/plain\r\nETag: \"a:b\"\r\n\r\nhello",
       200,
       {{"content-type", "text/plain"}, {"etag", "\"a:b\""}},
       "hello"},
      {"a blank line inside the body is body",
       "HTTP/1.1 404 Not Found\r\nX-A: 1\r\n\r\none\r\n\r\ntwo",
       404,
       {{"x-a", "1"}},
       "one\r\n\r\ntwo"},
      {"no reason phrase, empty value", "HTTP/1.1 304\r\nEtag:\r\n\r\n", 304, {{"etag", ""}}, ""},
      {"interim 100 Continue skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 415 Unsupported Media Type\r\nContent-Length: 0\r\n\r\n",
       415,
       {{"content-length", "0"}},
       ""},
      {"head without the blank line",
       "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1",
       503,
       {{"retry-after", "1"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::HttpAnswer a = parse_http_answer(c.printed);
    EXPECT_EQ(a.status, c.status);
    // Comparing whole maps also fails on a surplus entry, not just on a missing or wrong one.
    EXPECT_EQ(a.headers, c.headers);
    EXPECT_EQ(a.body, c.body);
  }
}

// An "Etag:" line with nothing after it is found as an empty string, while a name never sent gives
// nullopt. The header call returns an empty string for the absent name, so callers who care about
// the difference need find_header.
TEST(ParseHttpAnswer, HeaderLookupTellsAbsentFromEmpty) {
  const testsupport::HttpAnswer a = parse_http_answer("HTTP/1.1 200 OK\r\nEtag:\r\n\r\n");
  EXPECT_EQ(a.find_header("etag"), "");
  EXPECT_EQ(a.find_header("location"), std::nullopt);
  EXPECT_EQ(a.header("location"), "");
}

// The last input has a protocol version but no status number, which is not enough to count as a
// status line.
TEST(ParseHttpAnswer, NoStatusLineThrows) {
  for (const char* printed : {"", "curl: (7) Failed to connect", "HTTP/1.1"})
    EXPECT_THROW(parse_http_answer(printed), std::runtime_error) << printed;
}

}  // namespace
