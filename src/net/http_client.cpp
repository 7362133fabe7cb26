// Stand-in until the real implementation lands.
#include "net/http_client.hpp"
namespace nodeagent {
struct HttpClient::Impl {};
HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;
Result<HttpResponse> HttpClient::exchange(const HttpRequest&, const HttpLimits&) { return Error{"not implemented"}; }
HttpClient& sharedHttpClient() { static HttpClient client; return client; }
}  // namespace nodeagent
