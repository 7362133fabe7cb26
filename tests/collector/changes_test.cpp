// Which changes the collector takes: the credentials or the listener that allow them at all,
// and the browser's marks that ask for X-Requested-By.

#include "collector/changes.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace nodeagent::collector {
namespace {

TEST(Changes, AreTakenWithCredentialsOnLoopbackOrWhenAllowed) {
  const struct {
    std::string listen, authFile;
    bool allowAnonymous, allowed;
  } cases[] = {
      {"localhost", "", false, true}, {"127.0.0.1", "", false, true},
      {"::1", "", false, true},       {"", "", false, false},
      {"10.0.0.5", "", false, false}, {"0.0.0.0", "/etc/users", false, true},
      {"10.0.0.5", "", true, true},   {"collector.example", "", false, false},
  };
  for (const auto& c : cases) {
    CollectorConfig config;
    config.listenHost = c.listen;
    config.authFile = c.authFile;
    config.allowAnonymousChanges = c.allowAnonymous;
    EXPECT_EQ(changesAllowed(config), c.allowed) << c.listen << " " << c.authFile;
    HttpRequest request;
    const auto refused = refuseChange(config, request);
    EXPECT_EQ(refused.has_value(), !c.allowed);
    if (refused) {
      EXPECT_NE(refused->text.find("-allow-anonymous-changes"), std::string::npos);
    }
  }
}

TEST(Changes, ABrowsersRequestMustCarryTheHeaderAFormCannotSend) {
  CollectorConfig config;
  const struct {
    std::string origin, fetchSite, requestedBy;
    bool refused;
  } cases[] = {
      {"", "", "", false},  // amtool, curl, scripts
      {"http://127.0.0.1:8080", "", "", true},
      {"", "same-origin", "", true},
      {"http://127.0.0.1:8080", "same-origin", "node-collector-page", false},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.origin = c.origin;
    r.fetchSite = c.fetchSite;
    r.requestedBy = c.requestedBy;
    EXPECT_EQ(refuseChange(config, r).has_value(), c.refused) << c.origin << "|" << c.fetchSite;
  }
}

TEST(Changes, NameTheUserOfTheCredentialsOrAnonymous) {
  CollectorConfig config;
  HttpRequest r;
  r.authorization = "Basic YWxpY2U6cHc=";  // alice:pw
  EXPECT_EQ(changedBy(config, r), "anonymous") << "no -auth-file: the credentials are not checked";
  config.authFile = "/etc/users";
  EXPECT_EQ(changedBy(config, r), "alice");
}

TEST(Changes, AllowAnonymousChangesTakesNoValueAndForgetAfterADuration) {
  const CollectorParse parsed = parseCollectorArguments(
      {"node-collector", "-allow-anonymous-changes", "-webhook", "http://hook.example/x",
       "-forget-after", "2h", "-webhook", "http://hook.example/y"});
  ASSERT_EQ(parsed.kind, CollectorParse::Kind::Config) << parsed.output;
  EXPECT_TRUE(parsed.config.allowAnonymousChanges);
  EXPECT_EQ(parsed.config.webhooks,
            (std::vector<std::string>{"http://hook.example/x", "http://hook.example/y"}));
  EXPECT_EQ(parsed.config.forgetAfter, std::chrono::hours(2));
  const CollectorParse defaults = parseCollectorArguments({"node-collector"});
  EXPECT_FALSE(defaults.config.allowAnonymousChanges);
  EXPECT_EQ(defaults.config.forgetAfter.count(), 0) << "never, unless asked";
}

}  // namespace
}  // namespace nodeagent::collector
