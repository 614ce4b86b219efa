#pragma once
// Requests to the server under test with curl, the real client, and the answers it prints.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct HttpAnswer {
  int status = 0;                              // 0: the server closed the connection without an answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value; empty when the answer has none.
  std::string header(const std::string& name) const;
  // The header's value; nullopt when the answer has none (an empty value is still one).
  std::optional<std::string> find_header(const std::string& name) const;
};

// One request to http://127.0.0.1:3000 + `target`; `extra` are curl options placed before
// the URL (method, headers, body, retries). An empty reply gives status 0; any other curl
// failure throws std::runtime_error with curl's message.
HttpAnswer http_request(const std::string& target, const std::vector<std::string>& extra = {});

// What `curl -i` printed: the status line, the header lines, a blank line, the body.
HttpAnswer parse_http_answer(const std::string& printed);

}  // namespace testsupport
