#include "metrics/public_ip.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

#include "net/http_client.hpp"
#include "types/text.hpp"

namespace nodeagent {
namespace {

// Any HTTPS service that answers "GET /?format=text" with the caller's address as plain text.
constexpr const char* kDefaultEchoServiceUrl = "https://api.ipify.org/?format=text";
// An echo service that never answers or never ends its body costs at most this much.
constexpr std::chrono::seconds kEchoTimeLimit{10};
// An address is a few dozen bytes; more than this is no answer worth keeping.
constexpr std::size_t kMaxEchoBody = 64 * 1024;

std::string echoServiceUrl() {
  const char* configured = std::getenv("PUBLIC_IP_URL");
  if (configured != nullptr && *configured != '\0') return configured;
  return kDefaultEchoServiceUrl;
}

}  // namespace

std::string getPublicIP() {
  HttpRequest request;
  request.method = "GET";
  request.url = echoServiceUrl();
  HttpLimits limits;
  limits.total = kEchoTimeLimit;
  limits.maxBody = kMaxEchoBody;
  auto response = sharedHttpClient().exchange(request, limits);
  if (!response || response->bodyError || response->bodyTruncated) return "unknown";
  return shortened(trimSpace(response->body), kShownPeerText);
}

}  // namespace nodeagent
