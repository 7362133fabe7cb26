#include "agent/report_sender.hpp"

#include <chrono>
#include <string>

#include "net/http_client.hpp"
#include "types/report_body.hpp"

namespace nodeagent {
namespace {

// A server that accepts the connection and never answers costs at most this much of the
// schedule, and the report fails like any other exchange without an answer.
constexpr std::chrono::seconds kReportTimeLimit{30};

}  // namespace

Result<void> reportToServer(NetworkContext& net, NodeStatus status, std::string_view serverURL) {
  auto body = encodeReportBody(status);
  if (!body) return Error{"failed to marshal status: " + body.error()};

  HttpRequest request;
  request.method = "POST";
  request.url = std::string(serverURL) + "/api/report";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body.value());

  HttpLimits limits;
  limits.total = kReportTimeLimit;
  limits.maxBody = 0;  // the answer's body is closed unread
  auto response = net.client().exchange(request, limits);
  if (!response) return Error{"failed to post to server: " + response.error()};
  if (response->status != 200)
    return Error{"server returned status: " + std::to_string(response->status)};
  return {};
}

}  // namespace nodeagent
