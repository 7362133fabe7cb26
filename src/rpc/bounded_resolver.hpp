#pragma once
// The stream dialers' name lookups: the bounded lookup (net/bounded_lookup.hpp) awaited on the
// streaming I/O thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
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

}  // namespace nodeagent
