// The proxy choice on arbitrary environment values and request URLs. The input is the values of
// HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, NO_PROXY, no_proxy, REQUEST_METHOD and then
// the request URL, separated by NUL bytes (missing pieces are unset variables).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "net/proxy.hpp"
#include "types/text.hpp"

namespace {

constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                                  "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> parts = fuzz::splitAt(bytes, '\0');
  std::map<std::string, std::string> vars;
  for (std::size_t i = 0; i < std::size(kNames) && i < parts.size(); ++i)
    vars[kNames[i]] = parts[i];
  const std::string target =
      parts.size() > std::size(kNames) ? parts[std::size(kNames)] : "http://example.com/";

  const nodeagent::ProxyChoice choice([&](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });

  for (const auto& [name, value] : vars) (void)nodeagent::parseIpAddress(value);

  const auto url = nodeagent::parseUrl(target);
  if (!url) return 0;
  const bool bypass = choice.bypasses(url.value());
  const std::string host = url->hostname();
  const std::string exclusions = vars["NO_PROXY"].empty() ? vars["no_proxy"] : vars["NO_PROXY"];
  // An exclusion naming the host exactly (a name or an address, no port) sends it direct. Hosts
  // with a colon outside an address ("http://a:80:/") are left out: "a:80" reads as a port rule.
  if (host.find(':') == std::string::npos || nodeagent::parseIpAddress(host)) {
    for (const std::string& entry : fuzz::splitAt(exclusions, ',')) {
      std::string name(nodeagent::trimSpace(entry));
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      FUZZ_CHECK(name.empty() || name != host || bypass,
                 fuzz::show(exclusions) + " does not exclude " + fuzz::show(host));
    }
  }
  const nodeagent::Result<std::string> proxy = choice.proxyFor(url.value());
  if (!proxy) {
    const std::string& e = proxy.error();
    FUZZ_CHECK(e == "refusing to use HTTP_PROXY value in CGI environment" ||
                   e.rfind("unsupported proxy scheme ", 0) == 0,
               "unexpected failure " + fuzz::show(e));
    return 0;
  }
  const std::string& chosen = proxy.value();
  if (chosen.empty()) return 0;

  FUZZ_CHECK(!bypass, fuzz::show(target) + " bypasses the proxy yet got " + fuzz::show(chosen));
  FUZZ_CHECK(host != "localhost", "proxy for localhost: " + fuzz::show(chosen));
  auto first = [&](const char* upper, const char* lower) {
    auto u = vars.find(upper);
    if (u != vars.end() && !u->second.empty()) return u->second;
    auto l = vars.find(lower);
    return l != vars.end() ? l->second : std::string();
  };
  FUZZ_CHECK(first("NO_PROXY", "no_proxy") != "*",
             "\"*\" excludes everything: " + fuzz::show(chosen));
  const std::string setting = url->scheme == "https" ? first("HTTPS_PROXY", "https_proxy")
                                                     : first("HTTP_PROXY", "http_proxy");
  FUZZ_CHECK(!setting.empty(), "a proxy without a setting: " + fuzz::show(chosen));

  // What the transfer library gets: SCHEME://[USERINFO@]HOST:PORT, which reads back as a URL
  // with that scheme, a host and a port.
  const auto proxyUrl = nodeagent::parseUrl(chosen);
  FUZZ_CHECK(proxyUrl.ok(), fuzz::show(chosen) + " does not parse: " + proxyUrl.error());
  const std::string& scheme = proxyUrl->scheme;
  FUZZ_CHECK(scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h",
             fuzz::show(chosen));
  FUZZ_CHECK(!proxyUrl->host.empty() && !proxyUrl->port.empty() && proxyUrl->path.empty() &&
                 !proxyUrl->hasQuery && !proxyUrl->hasFragment,
             fuzz::show(setting) + " gave " + fuzz::show(chosen));
  return 0;
}
