// Name resolution within the exchange's bound: a name server that never answers costs an
// exchange no more than its limit, and the lookup left running harms nothing after it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fake_env.hpp"
#include "net/http_client.hpp"
#include "silent_resolver.hpp"
#include "support/fake_http_server.hpp"
#include "support/netns_child.hpp"

namespace nodeagent {
namespace {

using Clock = std::chrono::steady_clock;

TEST(NameResolution, SilentNameServerCostsNoMoreThanTheExchangeLimit) {
  test::NetnsOutcome outcome = test::runInEmptyNetns(
      []() -> std::string {
        test::SilentResolver resolver = test::enterSilentResolver();
        if (resolver.socket < 0) return "skip: " + resolver.failure;

        HttpClient client{HttpClientOptions{testing::fakeEnv({})}};
        std::string problems;
        const std::string url = "http://collector.invalid:8080/api/report";
        // The system resolver waits a minute and more; each exchange ends at its own limit and
        // leaves the lookup behind, the second while the first one's lookup still runs.
        for (int round = 1; round <= 2; ++round) {
          const auto start = Clock::now();
          auto response = client.exchange(HttpRequest{"POST", url, {}, std::string("{}")},
                                          HttpLimits{std::chrono::seconds(2), 0});
          const auto took = std::chrono::duration<double>(Clock::now() - start).count();
          const std::string want =
              "Post \"" + url + "\": no final answer within the exchange time limit of 2s";
          if (response.ok()) return "a name that never resolves got an answer";
          if (response.error() != want) problems += "round " + std::to_string(round) + ": " + response.error() + "\n";
          if (took > 2 + 1.5) problems += "round " + std::to_string(round) + " took " + std::to_string(took) + " s\n";
        }
        char query[512];
        if (::recv(resolver.socket, query, sizeof query, MSG_DONTWAIT) <= 0)
          problems += "no query reached the name server\n";
        // The same client goes on working where no lookup is needed.
        testing::FakeHttpServer server;
        auto response = client.exchange(HttpRequest{"POST", server.url() + "/api/report", {}, std::string("{}")},
                                        HttpLimits{std::chrono::seconds(2), 0});
        if (!response.ok()) problems += "after the lookups: " + response.error() + "\n";
        return problems;
      },
      std::chrono::seconds(30));
  if (outcome.unsupported) GTEST_SKIP() << "no network namespace can be made here";
  if (outcome.output.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no silent name server here: " << outcome.output.substr(6);
  EXPECT_FALSE(outcome.timedOut) << "the exchanges did not end within 30 s";
  EXPECT_EQ(outcome.output, "");
}

}  // namespace
}  // namespace nodeagent
