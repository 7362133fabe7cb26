#pragma once
// Everything the agent's network code reads from its surroundings, made once at start-up and
// handed down by reference: the environment, and the HTTP client that keeps the proxy choice and
// the trusted roots read from it. A test makes its own with its own variables, so no code path
// reaches for a process-wide client or the process environment on its own.
//
// Threads: the driver runs the client's exchanges one at a time; the WebSocket dialer borrows
// proxies() and trustedRoots() from the stream I/O thread (both guarded in the client). The
// context must outlive every transport made with it; the agent's lives until the process ends.

#include <openssl/x509.h>

#include "net/environment.hpp"
#include "net/http_client.hpp"

namespace nodeagent {

class ProxyChoice;

class NetworkContext {
 public:
  // ENV serves the client (proxies, REQUEST_METHOD, SSL_CERT_FILE, SSL_CERT_DIR) and the probes
  // (HOST_PROC, PUBLIC_IP_URL).
  explicit NetworkContext(EnvLookup env);
  NetworkContext(EnvLookup env, HttpClientOptions options);
  NetworkContext(const NetworkContext&) = delete;
  NetworkContext& operator=(const NetworkContext&) = delete;

  const EnvLookup& env() const { return env_; }
  HttpClient& client() { return client_; }
  // The client's proxy choice, read at the first use and kept.
  const ProxyChoice& proxies() { return client_.proxies(); }
  // The client's trusted roots, read at the first TLS connection and kept; borrowed.
  X509_STORE* trustedRoots() { return client_.trustedRoots(); }

 private:
  EnvLookup env_;
  HttpClient client_;
};

}  // namespace nodeagent
