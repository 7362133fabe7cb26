#pragma once
// What the server and the collector hand each other: a request as it was read (its header
// fields of interest, the client's address, the body), the answer to write, whole or in pieces,
// and the callbacks of the admission and handling steps.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // X-Requested-By: a header a page of another site cannot add, which the collector's own
  // pages send with every change.
  std::string requestedBy;
  std::string contentType;
  std::string accept;     // the media types the client takes (Accept), as sent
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

}  // namespace nodeagent::collector
