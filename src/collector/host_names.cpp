/*
 * Decides whether a Host value names this collector. The constructor gathers the known names in
 * one normalized form; names() splits off a port, accepts address literals by parsing them and
 * looks up anything else in that list. Malformed values are refused, not repaired.
 */
#include "collector/host_names.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "types/text.hpp"

namespace nodeagent::collector {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// inet_pton needs a terminated string, hence the copy, which the length check keeps small. The
// buffer has room for either family's address.
bool isAddress(int family, std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  const std::string copy(text);
  unsigned char out[sizeof(in6_addr)];
  return ::inet_pton(family, copy.c_str(), out) == 1;
}

// NAME in lower case without a final dot: the form compared.
std::string normalized(std::string_view name) {
  // Only one dot goes: "Example.COM." becomes "example.com", but "a.." stays "a.".
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return asciiLower(name);
}

}  // namespace

std::optional<std::string> hostNameProblem(std::string_view name) {
  if (name.empty() || name.size() > 253 || !std::all_of(name.begin(), name.end(), nameCharacter))
    return "want a host name (letters, digits, \"-\" and \".\"), without a port";
  return std::nullopt;
}

HostNames::HostNames(std::string_view listenHost, const std::vector<std::string>& publicNames) {
  names_.push_back("localhost");
  // A listen host such as "::1" fails the name check and is left out; names() recognizes addresses
  // without the list. Public names are not checked here.
  if (!listenHost.empty() && !hostNameProblem(listenHost)) names_.push_back(normalized(listenHost));
  for (const std::string& name : publicNames) names_.push_back(normalized(name));
}

bool HostNames::names(std::string_view host) const {
  if (host.empty()) return true;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    // For "[::1]:8080" the rest is ":8080". A bare colon or a non-digit after it is refused.
    const bool port = rest.empty() || (rest.size() >= 2 && rest.front() == ':' &&
                                       std::all_of(rest.begin() + 1, rest.end(), isDigit));
    return port && isAddress(AF_INET6, host.substr(1, close - 1));
  }
  std::string_view name = host;
  // An IPv6 address without brackets fails: "::1" splits into port "1" and name ":", which the
  // character check rejects.
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), isDigit)) return false;
    name = host.substr(0, colon);
  }
  if (name.empty() || !std::all_of(name.begin(), name.end(), nameCharacter)) return false;
  if (isAddress(AF_INET, name)) return true;
  const std::string wanted = normalized(name);
  return std::find(names_.begin(), names_.end(), wanted) != names_.end();
}

}  // namespace nodeagent::collector
