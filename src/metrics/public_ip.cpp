#include "metrics/public_ip.hpp"

#include <chrono>
#include <string>

#include "types/text.hpp"

namespace nodeagent {
namespace {

// Any HTTPS service that answers "GET /?format=text" with the caller's address as plain text.
constexpr const char* kDefaultEchoServiceUrl = "https://api.ipify.org/?format=text";
// An echo service that never answers or never ends its body costs at most this much.
constexpr std::chrono::seconds kEchoTimeLimit{10};
// An address is a few dozen bytes; more than this is no answer worth keeping.
constexpr std::size_t kMaxEchoBody = 64 * 1024;

std::string echoServiceUrl(const EnvLookup& env) {
  std::string configured = envValue(env, "PUBLIC_IP_URL");
  if (!configured.empty()) return configured;
  return kDefaultEchoServiceUrl;
}

}  // namespace

std::string getPublicIP(NetworkContext& net) {
  HttpRequest request;
  request.method = "GET";
  request.url = echoServiceUrl(net.env());
  HttpLimits limits;
  limits.total = kEchoTimeLimit;
  limits.maxBody = kMaxEchoBody;
  auto response = net.client().exchange(request, limits);
  if (!response || response->bodyError || response->bodyTruncated) return "unknown";
  return shortened(trimSpace(response->body), kShownPeerText);
}

}  // namespace nodeagent
