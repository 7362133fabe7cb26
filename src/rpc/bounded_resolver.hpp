#pragma once
// Name lookups for the stream dialers, held to the dial's time limit whatever the resolver does.
//
// getaddrinfo cannot be interrupted (Asio's resolver runs it on a hidden thread of its own and its
// cancel only drops the answer once it comes, which a silent name server delays by the resolver's
// own retries: 30 s and more). So each lookup runs on a thread that the caller leaves behind when
// its limit comes first. Callers asking for a name whose lookup is still under way wait for that
// same lookup rather than starting another, so threads left behind never outnumber the distinct
// names looked up (for a dialer: the node's host and its proxy's); a left-behind thread ends as
// soon as its call returns.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace nodeagent {

struct HostLookup {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // in the resolver's order
  bool timedOut = false;  // the deadline came first: no endpoints, no error
  std::string error;      // why the resolver failed ("no such host"), else empty
};

// The TCP endpoints for HOST and PORT, as the system's resolver gives them. Awaited on the
// streaming I/O thread (asio_runtime); ends by DEADLINE at the latest.
boost::asio::awaitable<HostLookup> lookupHost(std::string host, unsigned short port,
                                              std::chrono::steady_clock::time_point deadline);

// Lookups under way, including those whose callers have all given up (for tests).
std::size_t lookupsUnderWay();

}  // namespace nodeagent
