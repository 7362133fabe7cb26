#include "net/curl_names.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "types/text.hpp"

namespace nodeagent {
namespace {

bool endsWithIgnoreCase(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() &&
         equalsIgnoringAsciiCase(text.substr(text.size() - tail.size()), tail);
}

struct CurlUrlCleanup {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// The host and port of TEXT as the transfer library reads them: a request URL, or (AS_PROXY) a
// proxy string. Read with the library's own URL parser and flags, so that the name matches the
// one it would look up (normalised IPv4 forms, international names in their ASCII form, a
// proxy's name unescaped). FALLBACK when the parser finds no host: the library then fails
// before any lookup.
NameToResolve libraryName(const std::string& text, bool asProxy, NameToResolve fallback) {
  std::unique_ptr<CURLU, CurlUrlCleanup> url(curl_url());
  const unsigned setFlags =
      CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | (asProxy ? 0 : CURLU_PATH_AS_IS);
  char* host = nullptr;
  char* port = nullptr;
  if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), setFlags) == CURLUE_OK &&
      curl_url_get(url.get(), CURLUPART_HOST, &host,
                   CURLU_PUNYCODE | (asProxy ? CURLU_URLDECODE : 0)) == CURLUE_OK) {
    fallback.name = host;
    curl_free(host);
    if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::from_chars(port, port + std::strlen(port), fallback.port);
      curl_free(port);
    }
  }
  NameToResolve out = std::move(fallback);
  std::string_view name = out.name;
  in6_addr v6{};
  in_addr v4{};
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    // An IPv6 literal (the library takes its brackets off and any zone with them).
    out.name = std::string(name.substr(1, name.size() - 2));
    out.needsNoLookup = true;
  } else {
    out.needsNoLookup = ::inet_pton(AF_INET, out.name.c_str(), &v4) == 1 ||
                        ::inet_pton(AF_INET6, out.name.c_str(), &v6) == 1 ||
                        equalsIgnoringAsciiCase(name, "localhost") ||
                        endsWithIgnoreCase(name, ".localhost");
  }
  return out;
}

}  // namespace

std::vector<NameToResolve> namesToResolve(const Url& url, const std::string& wireUrl,
                                          const std::string& proxy) {
  std::vector<NameToResolve> names;
  NameToResolve target;
  target.name = url.hostname();
  target.port = url.effectivePort();
  if (proxy.empty()) {
    names.push_back(libraryName(wireUrl, false, target));
    return names;
  }
  const std::string scheme = asciiLower(proxy.substr(0, proxy.find("://")));
  NameToResolve viaProxy;
  if (auto parsed = parseUrl(proxy)) {
    viaProxy.name = parsed->hostname();
    viaProxy.port = parsed->effectivePort();
  }
  viaProxy.proxyWord = scheme == "http" || scheme == "https";
  names.push_back(libraryName(proxy, true, viaProxy));
  // socks5h: the proxy looks the target's name up; http(s): the proxy is handed the URL.
  if (scheme == "socks5") names.push_back(libraryName(wireUrl, false, target));
  return names;
}

std::string unresolvedText(const NameToResolve& name) {
  std::string text =
      std::string("Could not resolve ") + (name.proxyWord ? "proxy" : "host") + ": " + name.name;
  // As the library's error buffer holds it.
  if (text.size() >= CURL_ERROR_SIZE) text.resize(CURL_ERROR_SIZE - 1);
  return text;
}

// "+": the entry ages out of the cache as one of the library's own lookups
// would, after which a new connection asks for the name again.
std::optional<std::string> cacheEntry(const NameToResolve& name, const LookupAnswer& answer) {
  // Names the entry's syntax cannot carry: the library would take "*" for every host, and reads
  // the name up to the first ":" and at most 255 bytes.
  if (!answer.ok() || name.name.empty() || name.name == "*" ||
      name.name.find_first_of(":,") != std::string::npos || name.name.size() > 255)
    return std::nullopt;
  std::string addresses;
  for (const auto& address : answer.addresses) {
    // A zone cannot be written in an entry; link-local addresses are left out.
    if (address.scope() != 0) continue;
    std::string text = address.text();
    if (text.empty()) continue;
    if (!addresses.empty()) addresses += ',';
    addresses += address.family() == AF_INET6 ? "[" + text + "]" : text;
  }
  if (addresses.empty()) return std::nullopt;
  return "+" + name.name + ":" + std::to_string(name.port) + ":" + addresses;
}

}  // namespace nodeagent
