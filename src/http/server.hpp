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
//
// Its parts: the listening side (server.cpp: addresses, TLS, the accept step, the event loop's
// threads, the stop), each connection's steps (session), the slots (connection_slots), body
// memory (body_memory), the answer budget (answer_budget), its log lines (log_throttle) and its
// figures (server_counters); what it hands the program and takes back is in message.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "http/server_counters.hpp"
#include "types/result.hpp"

namespace nodeagent::collector {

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
