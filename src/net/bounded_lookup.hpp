#pragma once
// Name lookups held to the caller's time limit whatever the resolver does.
//
// getaddrinfo cannot be interrupted (libcurl's and Asio's resolvers run it on a thread of their
// own, and on a time-out libcurl waits for that thread, while Asio's cancel only drops the
// answer once it comes; a silent name server delays it by the resolver's own retries: 30 s and
// more). So each lookup runs on a thread that the caller leaves behind when its limit comes
// first. Callers asking for a name whose lookup is still under way wait for that same lookup
// rather than starting another, so threads left behind never outnumber the distinct names
// looked up (the collector's, the echo service's, the node's and their proxies'); a left-behind
// thread ends as soon as its call returns.
//
// Two ways to wait: a blocking one with a deadline (the HTTP client's thread), and a hook run
// when the lookup ends, which an event loop turns into a wake-up of its own (the WebSocket
// dialer).

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nodeagent {

// One IPv4 or IPv6 address as the resolver gave it, port 0.
struct LookupAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  // "192.0.2.1", "2001:db8::1" (no brackets, no zone).
  std::string text() const;
  // The IPv6 zone (link-local addresses), 0 for none and for IPv4.
  unsigned scope() const;
};

struct LookupAnswer {
  // getaddrinfo's answer: 0, or its EAI_* code. An answer without an IPv4 or IPv6 address reads
  // as EAI_NONAME.
  int status = 0;
  int savedErrno = 0;   // errno as getaddrinfo left it, for EAI_SYSTEM
  std::string failure;  // a failure before any resolver was asked ("no thread ..."), else empty
  std::vector<LookupAddress> addresses;  // in the resolver's order; empty unless ok()

  bool ok() const { return status == 0 && failure.empty(); }
};

// One lookup, shared by the thread making it and every caller waiting for it.
class NameLookup;

// Starts the lookup of HOST, or joins the one under way for it. WHEN_DONE (may be empty) runs
// once the lookup has ended: on the lookup's own thread, or at once on the calling thread when
// no thread could be started. It must not block, and must be safe to run after its caller has
// given up (a thread left behind runs it whenever its call returns).
std::shared_ptr<NameLookup> startLookup(const std::string& host, std::function<void()> whenDone);

// The answer once LOOKUP has ended; nullopt while it runs.
std::optional<LookupAnswer> answerOf(const NameLookup& lookup);

// Waits for the answer for HOST until DEADLINE at the latest; nullopt when the deadline came
// first, the lookup then being left to its thread.
std::optional<LookupAnswer> lookUpName(const std::string& host,
                                       std::chrono::steady_clock::time_point deadline);

// Lookups under way, including those whose callers have all given up.
std::size_t lookupsUnderWay();

// What a lookup's thread calls in place of getaddrinfo; an empty function restores it. Applies to
// lookups started afterwards (for tests).
using ResolveFunction = std::function<LookupAnswer(const std::string& host)>;
void replaceResolverForTesting(ResolveFunction resolve);

}  // namespace nodeagent
