#pragma once
// The names the transfer library would look up for one request, and the DNS cache entries that
// hand it addresses the client looked up itself within the exchange's time limit.

#include <optional>
#include <string>
#include <vector>

#include "net/bounded_lookup.hpp"
#include "net/url.hpp"

namespace nodeagent {

// A name the transfer library may look up for one request: the host it connects to (the proxy's,
// or the target's when direct), and for a SOCKS5 proxy without "h" the target, which it looks up
// once connected to the proxy. The library itself is never let look a name up (nothing could
// bound that); the client looks it up and hands the addresses over.
struct NameToResolve {
  std::string name;  // as the library looks it up (its DNS cache's key, before lower-casing)
  int port = 0;
  // An address literal or a localhost name: the library turns it into addresses on the spot.
  bool needsNoLookup = false;
  bool proxyWord = false;   // the library's failure text says "proxy" (an HTTP or HTTPS proxy)
  bool handedOver = false;  // looked up and handed to the library during this request
};

// The names one request may have looked up, in the order the library looks them up: WIRE_URL is
// the URL as handed to the library, PROXY its proxy string (empty: direct).
std::vector<NameToResolve> namesToResolve(const Url& url, const std::string& wireUrl,
                                          const std::string& proxy);

// The library's own text for a name it could not look up.
std::string unresolvedText(const NameToResolve& name);

// The DNS cache entry handing the addresses of ANSWER to the library, or nullopt when there are
// none it can take.
std::optional<std::string> cacheEntry(const NameToResolve& name, const LookupAnswer& answer);

}  // namespace nodeagent
