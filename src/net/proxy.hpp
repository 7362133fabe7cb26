#pragma once
// The choice of proxy for one request, from HTTP_PROXY, HTTPS_PROXY, NO_PROXY (upper case before
// lower case) and REQUEST_METHOD, read once and kept.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/environment.hpp"
#include "net/url.hpp"
#include "types/result.hpp"

namespace nodeagent {

class ProxyChoice {
 public:
  explicit ProxyChoice(const EnvLookup& env);

  // The proxy URL for a request to TARGET in the form the transfer library takes
  // ("http://host:port", user information kept), "" to go direct, or the cause that stops the
  // request (the CGI refusal, a proxy scheme that can't be used).
  Result<std::string> proxyFor(const Url& target) const;

  // True when the exclusion list or the local-host rule sends TARGET direct.
  bool bypasses(const Url& target) const;

 private:
  struct Exclusion {
    enum class Kind { Everything, Network, Address, Name } kind = Kind::Name;
    std::string name;  // Name: lower case, without a leading "." or "*."
    bool namesBelowOnly = false;
    std::array<std::uint8_t, 16> address{};  // Network, Address: IPv6 form (IPv4 mapped)
    int prefixBits = 0;                      // Network: prefix length in the IPv6 form
    int port = 0;                            // 0: any port
  };

  static std::optional<Exclusion> readExclusion(std::string entry);
  bool matches(const Exclusion& exclusion, const std::string& host,
               const std::optional<std::array<std::uint8_t, 16>>& address, int port) const;

  std::optional<Url> httpProxy_;
  std::optional<Url> httpsProxy_;
  bool httpProxySet_ = false;
  bool cgi_ = false;
  std::vector<Exclusion> exclusions_;
};

// An IP address in IPv6 form (IPv4 as ::ffff:a.b.c.d), or nullopt when TEXT is no address.
std::optional<std::array<std::uint8_t, 16>> parseIpAddress(const std::string& text);

}  // namespace nodeagent
