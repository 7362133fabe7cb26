#pragma once
// The collector's HTTP/1.1 server: a few threads run one event loop for every connection; each
// step of a connection (TLS handshake, wait for a request, header block, body, answer) is
// asynchronous and has a time limit, and every size a client controls is capped. The server
// knows nothing of reports: it hands each complete request to the handler and writes the answer
// the handler gives, from whatever thread it comes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collector/counters.hpp"
#include "types/result.hpp"

namespace nodeagent::collector {

struct HttpRequest {
  std::string method;  // as sent: "GET", "POST", ...
  bool head = false;   // a HEAD request: the answer is sent without its body
  std::string target;  // as sent: "/api/nodes?x=1"
  std::string authorization;
  // What a browser says of where a request comes from (empty when absent): the pages' defence
  // against other sites posting with an operator's cached credentials.
  std::string host;
  std::string origin;
  std::string fetchSite;  // Sec-Fetch-Site
  std::string body;
};

struct HttpResponse {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A body too large to hold at once, written while it is sent (chunked transfer encoding, so
  // the body above is not used): each call appends the next piece and returns whether more
  // follows. Called on the connection's thread; the whole answer keeps the write time limit.
  std::function<bool(std::string& out)> pieces;
};

// The answer to one request: call once, from any thread.
using Respond = std::function<void(HttpResponse)>;
using Handler = std::function<void(HttpRequest, Respond)>;

struct ServerOptions {
  std::string host = "localhost";  // "localhost": 127.0.0.1 and [::1]; empty: every interface
  std::uint16_t port = 8080;       // 0: a free port (the same one on every address)
  std::size_t maxHeader = 8 * 1024;
  std::size_t maxBody = 1 << 20;
  // Bodies being read at once, summed over all connections (a chunked body counts as maxBody):
  // beyond this a request is answered 503, so that many clients sending large bodies can't
  // exhaust memory.
  std::size_t maxBodiesInFlight = 64 << 20;
  std::size_t maxConnections = 10000;
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(75);
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(10);
  std::string tlsCert;  // both set: HTTPS
  std::string tlsKey;
  unsigned threads = 2;
};

class HttpServer {
 public:
  // Binds every address of the host (a port in use fails here, with the address in the text)
  // and loads the TLS files; serves nothing until start().
  static Result<std::unique_ptr<HttpServer>> create(ServerOptions options, Handler handler,
                                                    Counters& counters);
  virtual ~HttpServer() = default;

  // "127.0.0.1:8080", "[::1]:8080": the addresses bound.
  virtual std::vector<std::string> addresses() const = 0;
  virtual std::uint16_t port() const = 0;

  virtual void start() = 0;

  // Stops accepting, closes idle connections, lets requests in progress finish, and ends the
  // threads once every connection closed; connections still open after GRACE are closed.
  // Returns how many had to be closed that way.
  virtual std::size_t stop(std::chrono::nanoseconds grace) = 0;
};

}  // namespace nodeagent::collector
