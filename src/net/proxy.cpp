/*
 * Decides which proxy, if any, a request to a given URL goes through. The constructor reads the
 * proxy variables and the exclusion list into members, and proxyFor then works from those alone
 * without changing them. It picks a proxy by the target's scheme, lets bypasses weigh loopback
 * hosts and the exclusions, and returns a proxy URL, an empty string for a direct connection, or
 * an error. Addresses are held as 16 bytes with IPv4 mapped into IPv6, so one comparison serves
 * both families.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "types/text.hpp"

namespace nodeagent {
namespace {

// A variable that is set but empty counts as unset, so the lower-case name is then tried.
std::string firstSet(const EnvLookup& env, const char* upper, const char* lower) {
  std::string value = envValue(env, upper);
  return value.empty() ? envValue(env, lower) : value;
}

// A proxy value is a URL; host and port alone (or anything else without scheme or host) is read
// again as plain http. A value that still doesn't read means no proxy.
std::optional<Url> readProxyUrl(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto url = parseUrl(value);
  // Only a value that names no scheme of its own is read again as plain http.
  if ((!url || url->scheme.empty() || url->host.empty()) && value.find("://") == std::string::npos)
    url = parseUrl("http://" + value);
  if (!url || url->host.empty()) return std::nullopt;
  return std::move(url.value());
}

bool isLoopback(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a == kV6Loopback) return true;
  return std::memcmp(a.data(), kV4Prefix, 12) == 0 && a[12] == 127;
}

bool isIpv4Mapped(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kV4Prefix, 12) == 0;
}

// Port 0 is refused, which leaves 0 free to mean "any port" in an Exclusion. The port argument may
// be overwritten even when the result is false, so use it only after true.
bool parsePort(std::string_view digits, int& port) {
  if (digits.empty() || digits.size() > 5) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() && port > 0 && port <= 65535;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parseIpAddress(const std::string& text) {
  std::array<std::uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

ProxyChoice::ProxyChoice(const EnvLookup& env) {
  std::string http = firstSet(env, "HTTP_PROXY", "http_proxy");
  // Taken from the raw text rather than the parsed URL, so even an unreadable value triggers the
  // CGI refusal in proxyFor.
  httpProxySet_ = !http.empty();
  httpProxy_ = readProxyUrl(http);
  httpsProxy_ = readProxyUrl(firstSet(env, "HTTPS_PROXY", "https_proxy"));
  cgi_ = !envValue(env, "REQUEST_METHOD").empty();

  std::string list = firstSet(env, "NO_PROXY", "no_proxy");
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = asciiLower(trimSpace(std::string_view(list).substr(start, comma - start)));
    if (!entry.empty())
      if (auto exclusion = readExclusion(std::move(entry))) exclusions_.push_back(*exclusion);
    // The last piece sets comma to the list's size, so start ends one past it and stops the loop:
    // for "a,b" start runs 0, 2, 4.
    start = comma + 1;
  }
}

// Tries the star, then address/bits, then a host with an optional port. Nullopt drops this entry
// alone; the rest of the list still counts.
std::optional<ProxyChoice::Exclusion> ProxyChoice::readExclusion(std::string entry) {
  Exclusion e;
  if (entry == "*") {
    e.kind = Exclusion::Kind::Everything;
    return e;
  }
  if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
    auto address = parseIpAddress(entry.substr(0, slash));
    int bits = 0;
    std::string_view digits = std::string_view(entry).substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (!address || digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return std::nullopt;
    // A colon means the entry was written as IPv6, so its bits count over all 128 even for a
    // mapped address.
    int limit = isIpv4Mapped(*address) && entry.find(':') == std::string::npos ? 32 : 128;
    if (bits < 0 || bits > limit) return std::nullopt;
    e.kind = Exclusion::Kind::Network;
    e.address = *address;
    e.prefixBits = limit == 32 ? bits + 96 : bits;
    return e;
  }

  // An entry ending in ":port" names one port; a bare IPv6 address keeps its colons.
  std::string host = entry;
  if (std::size_t colon = entry.rfind(':'); colon != std::string::npos) {
    std::string before = entry.substr(0, colon);
    int port = 0;
    bool bracketed = before.size() >= 2 && before.front() == '[' && before.back() == ']';
    // "::1" has a colon left before its last one and stays whole, while "[::1]:443" splits into
    // host "::1" and port 443.
    if ((bracketed || before.find(':') == std::string::npos) &&
        parsePort(std::string_view(entry).substr(colon + 1), port)) {
      e.port = port;
      host = bracketed ? before.substr(1, before.size() - 2) : before;
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;

  if (auto address = parseIpAddress(host)) {
    e.kind = Exclusion::Kind::Address;
    e.address = *address;
    return e;
  }
  e.kind = Exclusion::Kind::Name;
  // "*.example.com" and ".example.com" both end up as "example.com" with namesBelowOnly set, so
  // the bare domain itself doesn't match.
  if (host.rfind("*.", 0) == 0) host.erase(0, 1);
  if (host[0] == '.') {
    e.namesBelowOnly = true;
    host.erase(0, 1);
  }
  if (host.empty()) return std::nullopt;
  e.name = std::move(host);
  return e;
}

bool ProxyChoice::matches(const Exclusion& e, const std::string& host,
                          const std::optional<std::array<std::uint8_t, 16>>& address,
                          int port) const {
  if (e.port != 0 && e.port != port) return false;
  switch (e.kind) {
    case Exclusion::Kind::Everything: return true;
    case Exclusion::Kind::Address: return address && *address == e.address;
    case Exclusion::Kind::Network: {
      if (!address) return false;
      int bits = e.prefixBits;
      for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if (((*address)[i] & mask) != (e.address[i] & mask)) return false;
      }
      return true;
    }
    case Exclusion::Kind::Name:
      if (!e.namesBelowOnly && host == e.name) return true;
      // The dot test holds the match to a label boundary: "example.com" covers "api.example.com"
      // but not "myexample.com". The strict size test keeps the index of that dot in range.
      return host.size() > e.name.size() &&
             host.compare(host.size() - e.name.size(), e.name.size(), e.name) == 0 &&
             host[host.size() - e.name.size() - 1] == '.';
  }
  return false;
}

bool ProxyChoice::bypasses(const Url& target) const {
  std::string host = target.hostname();
  if (host == "localhost") return true;
  // Nothing is resolved here, so address and network entries apply only to hosts written as IP
  // addresses.
  auto address = parseIpAddress(host);
  if (address && isLoopback(*address)) return true;
  int port = target.effectivePort();
  return std::any_of(exclusions_.begin(), exclusions_.end(),
                     [&](const Exclusion& e) { return matches(e, host, address, port); });
}

Result<std::string> ProxyChoice::proxyFor(const Url& target) const {
  // CGI servers pass a request's Proxy header on as HTTP_PROXY, so the value may come from a
  // remote client. The test precedes bypasses, so even loopback http targets get the error.
  if (cgi_ && httpProxySet_ && target.scheme == "http")
    return Error{"refusing to use HTTP_PROXY value in CGI environment"};
  const std::optional<Url>& proxy = target.scheme == "https" ? httpsProxy_ : httpProxy_;
  if (!proxy || bypasses(target)) return std::string();

  int defaultPort;
  if (proxy->scheme == "http") {
    defaultPort = 80;
  } else if (proxy->scheme == "https") {
    defaultPort = 443;
  } else if (proxy->scheme == "socks5" || proxy->scheme == "socks5h") {
    defaultPort = 1080;
  } else {
    // Reported only when a request would really use this proxy; bypassed targets still go direct.
    return Error{"unsupported proxy scheme " + quote(proxy->scheme)};
  }
  // The transfer library's own default proxy port differs, so the port is always spelled out.
  std::string text = proxy->scheme + "://";
  if (proxy->hasUser) text += proxy->rawUserinfo + "@";
  text += proxy->host + ":" + (proxy->port.empty() ? std::to_string(defaultPort) : proxy->port);
  return text;
}

}  // namespace nodeagent
