/*
 * Sends HTTP requests to the server on port 3000 by running curl, and turns what curl prints into
 * a status, headers and body. http_request builds the command line and sorts out curl's exit
 * codes; parse_http_answer works on the printed text alone, so it can also be used without a
 * request.
 */
#include "testsupport/http_request.hpp"

#include "testsupport/process.hpp"

#include <cctype>
#include <sstream>
#include <stdexcept>

namespace testsupport {

std::string HttpAnswer::header(const std::string& name) const { return find_header(name).value_or(""); }

std::optional<std::string> HttpAnswer::find_header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpAnswer http_request(const std::string& target, const std::vector<std::string>& extra) {
  static const std::string curl = find_program("curl");
  // run_command captures standard error together with standard output, so -sS matters: it keeps
  // the progress meter out of the answer but leaves curl's error message for the exception below.
  std::vector<std::string> argv{curl, "-sS", "-i", "--max-time", "20"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:3000" + target);
  std::string out;
  const int rc = run_command(argv, out);
  // The caller gets a default HttpAnswer here, so a connection closed without an answer can be
  // tested without catching an exception.
  if (rc == 52) return {};  // "Empty reply from server"
  if (rc != 0) throw std::runtime_error("curl failed (" + std::to_string(rc) + "): " + out);
  return parse_http_answer(out);
}

HttpAnswer parse_http_answer(const std::string& printed) {
  // An interim answer ("100 Continue" to a large POST) prints as a head of its own first.
  std::size_t start = 0;
  // Each pass skips one head whose status starts with 1. For "HTTP/1.1 100 Continue" the space is
  // at 8, the character at 9 is '1' and the blank line is at 21, so the next head starts at 25.
  for (;;) {
    const std::size_t space = printed.find(' ', start);
    const std::size_t blank = printed.find("\r\n\r\n", start);
    if (space == std::string::npos || blank == std::string::npos || space > blank || printed[space + 1] != '1') break;
    start = blank + 4;
  }
  const std::size_t end = printed.find("\r\n\r\n", start);
  std::istringstream head(printed.substr(start, end == std::string::npos ? std::string::npos : end - start));
  std::string line;
  std::getline(head, line);
  const std::size_t space = line.find(' ');
  const auto digit = [&](std::size_t i) {
    return i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
  };
  if (line.rfind("HTTP/", 0) != 0 || space == std::string::npos || !digit(space + 1) || !digit(space + 2) ||
      !digit(space + 3))
    throw std::runtime_error("not an HTTP status line: " + line);
  HttpAnswer a;
  a.status = std::stoi(line.substr(space + 1, 3));
  // getline cuts at '\n' and leaves the '\r', which is removed here. Names are stored in lower
  // case, lines without a colon are skipped, and a repeated header keeps its last value.
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers[name] = value;
  }
  // The body is taken from the original text rather than from the line reader, so its bytes and
  // line ends stay as printed.
  a.body = end == std::string::npos ? "" : printed.substr(end + 4);
  return a;
}

}  // namespace testsupport
