#pragma once
// The one process-wide HTTP client: a reused libcurl easy handle with the agent's own proxy
// choice, redirect policy and trusted roots. Used in turn by the report sender, the public-address
// probe and the node's HTTP transport, always from the driver thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types/result.hpp"

namespace nodeagent {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;                // "POST" or "GET"
  std::string url;
  std::vector<HttpHeader> headers;   // sent in this order, besides the client's own
  std::optional<std::string> body;   // sent with its length; nullopt: no body
};

struct HttpLimits {
  // Bound on the whole exchange, redirects included; hitting it is a failed exchange.
  std::chrono::milliseconds total{30000};
  // How many bytes of the final answer's body to keep; 0 closes the body unread.
  std::size_t maxBody = 0;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;          // "404 Not Found": code and reason phrase as sent
  std::string body;                // at most HttpLimits::maxBody bytes
  bool bodyTruncated = false;      // more body than maxBody was on its way
  std::optional<std::string> bodyError;  // the body broke off: the read failure's text
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. Without a final response the error is the cause text in the form
  // "Post \"URL\": reason" (password masked), or "parse \"URL\": reason".
  Result<HttpResponse> exchange(const HttpRequest& request, const HttpLimits& limits);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client, created at first use.
HttpClient& sharedHttpClient();

}  // namespace nodeagent
