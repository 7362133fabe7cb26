#include "rpc/http_transport.hpp"

#include "net/http_client.hpp"
#include "rpc/rpc_answer.hpp"
#include "types/limits.hpp"
#include "types/text.hpp"

namespace nodeagent {
namespace {

constexpr std::size_t kHttpAnswerCap = kMaxNodeMessageBytes;

class HttpTransport final : public RpcTransport {
 public:
  HttpTransport(NetworkContext& net, std::string endpoint)
      : net_(net), endpoint_(std::move(endpoint)) {}

  // Exceptions (allocation failures) go up to NodeClient::call, the boundary of node calls.
  Result<RpcAnswer> roundTrip(const std::string& request, const std::string& /*id*/,
                              std::chrono::milliseconds timeout) override {
    HttpRequest post;
    post.method = "POST";
    post.url = endpoint_;
    // The client adds Basic authorization from the URL's unescaped user and password.
    post.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    post.body = request;
    HttpLimits limits;
    limits.total = timeout;
    limits.maxBody = kHttpAnswerCap;

    const auto started = std::chrono::steady_clock::now();
    Result<HttpResponse> sent = net_.client().exchange(post, limits);
    if (!sent) return Error{sent.error()};
    const HttpResponse& response = sent.value();

    if (response.status < 200 || response.status > 299) {
      if (response.bodyError || response.body.empty()) return Error{response.statusText};
      return Error{response.statusText + ": " + shortened(response.body, kShownPeerText)};
    }
    if (response.bodyError) {
      // A body that breaks off ends inside the answer, unless the call's time ran out first:
      // then the client's own text says so.
      if (std::chrono::steady_clock::now() - started >= timeout) return Error{*response.bodyError};
      return Error{"unexpected EOF"};
    }
    Result<RpcAnswer> answer = parseRpcAnswer(response.body);
    // Whatever the decoder says about the first 32 MiB (a cut value, nothing but white space), a
    // body cut at the cap fails on its size; compressed or not, the bytes counted are decoded ones.
    if (!answer && response.bodyTruncated)
      return Error{"node answer exceeds " + std::to_string(kHttpAnswerCap) + " bytes"};
    return answer;
  }

  NetworkContext& net_;
  std::string endpoint_;
};

}  // namespace

std::unique_ptr<RpcTransport> makeHttpTransport(NetworkContext& net, std::string endpoint) {
  return std::make_unique<HttpTransport>(net, std::move(endpoint));
}

}  // namespace nodeagent
