#pragma once
// The HTTP client: a reused libcurl easy handle with the agent's own proxy choice, redirect
// policy and trusted roots. The agent's one client lives in its NetworkContext
// (net/network_context.hpp); exchanges run one at a time on the driver thread, and the WebSocket
// dialer borrows proxies() and trustedRoots() from the I/O thread (both guarded).

#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/environment.hpp"
#include "types/result.hpp"

namespace nodeagent {

class ProxyChoice;

// The product token the client names itself with, on every request and WebSocket handshake.
inline constexpr const char* kHttpUserAgent = "node-agent/0.1.0";

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "POST" or "GET"
  std::string url;
  // Sent after Host, User-Agent and Content-Length, together with the client's Authorization and
  // Referer, in the order of their names; Accept-Encoding comes last.
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // sent with its length; nullopt: no body
};

struct HttpLimits {
  // Bound on the whole exchange, redirects included; hitting it is a failed exchange.
  std::chrono::milliseconds total{30000};
  // How many bytes of the final answer's body to keep; 0 closes the body unread.
  std::size_t maxBody = 0;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;      // "404 Not Found": code and reason phrase, cut after 4096 bytes
  std::string body;            // at most HttpLimits::maxBody bytes
  bool bodyTruncated = false;  // more body than maxBody was on its way
  std::optional<std::string> bodyError;  // the body broke off: the read failure's text
};

struct HttpClientOptions {
  EnvLookup env = processEnvironment();  // proxies, REQUEST_METHOD, SSL_CERT_FILE, SSL_CERT_DIR
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  // How long a name's addresses serve new connections before the name is looked up again (the
  // transfer library's DNS cache, whose default this is); a kept connection needs no lookup.
  std::chrono::seconds nameCacheTime{60};
};

class HttpClient {
 public:
  HttpClient();
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. Without a final response the error is the cause text in the form
  // "Post \"URL\": reason" (password masked), or "parse \"URL\": reason". A URL or Location
  // quoted there is cut after 4096 bytes, as a redirect may have come from the peer.
  Result<HttpResponse> exchange(const HttpRequest& request, const HttpLimits& limits);

  // The proxy choice, read from the environment at the first use and kept.
  const ProxyChoice& proxies();
  // The trusted roots, read at the first use (the first TLS connection) and kept; borrowed.
  X509_STORE* trustedRoots();
  // How often the trusted roots were read: 1 once a TLS connection was made, never more.
  int trustLoads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nodeagent
