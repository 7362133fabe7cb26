#pragma once
// The collector's HTTP/1.1 server: a few threads run one event loop for every connection; each
// step of a connection (TLS handshake, wait for a request, header block, admission, body,
// answer) is asynchronous and has a time limit, and every size a client controls is capped. The
// server knows nothing of reports: it asks the admission whether a request whose header block
// has been read may go on (nothing is reserved or read for it before), hands each admitted and
// complete request to the handler, and writes the answer the handler gives, from whatever
// thread it comes, in pieces as its client takes them.
//
// What clients share is shared per client address (an IPv4 address, or the /64 of an IPv6 one):
// connection slots and request body memory each have a share per address besides their total,
// and the memory of answers not yet taken by their clients has one budget for the process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/server_counters.hpp"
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
  // The client's address as the shares count it: "127.0.0.2", or "2001:db8:1:2::/64".
  std::string client;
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
  // HTTP/1.0 has no chunks: its client gets the pieces as they come and the end of the
  // connection as the end of the body.
  std::function<bool(std::string& out)> pieces;
  // About what one call of pieces appends: the connection takes room for two (the piece, and
  // what it is made from) in the answer budget before the first.
  std::size_t pieceBytes = 1 << 20;
};

// The answer to one request: call once, from any thread.
using Respond = std::function<void(HttpResponse)>;
using Handler = std::function<void(HttpRequest, Respond)>;

// Whether a request whose header block has been read (HEAD: the request without its body) may
// go on: nothing, or the answer that refuses it. DECIDE once, from any thread, before DEADLINE
// (the step's time limit, after which the server gives up on the request).
using Decide = std::function<void(std::optional<HttpResponse> refusal)>;
using Admission = std::function<void(
    const HttpRequest& head, std::chrono::steady_clock::time_point deadline, Decide decide)>;

struct ServerOptions {
  std::string host = "localhost";  // "localhost": 127.0.0.1 and [::1]; empty: every interface
  std::uint16_t port = 8080;       // 0: a free port (the same one on every address)
  std::size_t maxHeader = 8 * 1024;
  std::size_t maxBody = 1 << 20;
  // Bodies being read at once, summed over all connections (a chunked body counts as maxBody):
  // beyond this a request is answered 503, so that many clients sending large bodies can't
  // exhaust memory; one client address may hold this share of it (at least twice maxBody).
  std::size_t maxBodiesInFlight = 64 << 20;
  std::size_t maxBodiesPerClient = 8 << 20;
  // Connections: when all are open, the one idle longest (a kept-alive connection between
  // requests, a new one that has not sent a byte, a TLS handshake) is closed for a new one;
  // when none is idle, the new one is refused. One client address may hold this many.
  std::size_t maxConnections = 10000;
  std::size_t maxConnectionsPerClient = 1000;
  // Answers made and not yet taken by their clients, all connections together.
  std::size_t maxAnswerBytes = 64 << 20;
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
  static Result<std::unique_ptr<HttpServer>> create(ServerOptions options, Admission admission,
                                                    Handler handler, ServerCounters& counters);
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
