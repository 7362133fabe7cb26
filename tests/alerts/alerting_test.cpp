// Alerting over an SQLite store and a webhook receiver, as the collector runs it: nothing is
// judged before the collector listens, and the rules file is read again on demand: a bad file
// keeps the rules in force and says why with its line, a good one applies from the next round,
// and what a rule now disabled raised resolves. The fleet's estimates reach the rules each
// round as the fleet has them then, over figures the store did not change since.

#include "alerts/alerting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/sample_status.hpp"
#include "support/temp_dir.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::RecordedRequest;
using test::Reply;
using ::testing::HasSubstr;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class AlertingTest : public ::testing::Test {
 protected:
  AlertingTest() : db_((dir_.path() / "collector.db").string()), rules_(dir_.str() + "/rules") {}

  // A node with its memory nearly full, reported just now.
  void report() {
    auto reports = store::openStore(db_);
    ASSERT_TRUE(reports.ok()) << reports.error();
    store::Report r;
    r.status = test::sampleStatus("hot");
    r.status.MemoryUsage = 95;
    r.body = test::bodyOf(r.status);
    r.receivedAt = wallNow();
    ASSERT_TRUE((*reports)->append(std::vector<store::Report>{r}).ok());
  }
  void writeRules(const std::string& text) { std::ofstream(rules_) << text; }
  std::unique_ptr<Alerting> start(AlertingOptions options = {}) {
    EXPECT_TRUE(store::openStore(db_).ok());  // the schema, as the collector's start makes it
    auto rules = loadAlertRules(rules_);
    EXPECT_TRUE(rules.ok()) << rules.error();
    options.rules = *rules;
    options.rulesFile = rules_;
    options.staleAfter = 3600 * store::kNanosPerSecond;
    auto alerting =
        Alerting::start(db_, options, {{AlertDestination::Kind::webhook, hook_.url() + "/hook"}});
    EXPECT_TRUE(alerting.ok()) << alerting.error();
    return alerting ? std::move(*alerting) : nullptr;
  }
  std::vector<std::string> states(Alerting& alerting) {
    store::AlertQuery q;
    q.nodeId = "hot";
    std::vector<std::string> out;
    const auto list = alerting.store().list(q);
    for (const auto& a : list->alerts)
      out.push_back(a.rule + " " + std::string(store::alertStateName(a.state)));
    return out;
  }

  test::TempDir dir_;
  std::string db_;
  std::string rules_;
  FakeHttpServer hook_{[](const RecordedRequest&) { return Reply::status(200); }};
};

TEST_F(AlertingTest, NothingIsJudgedBeforeTheCollectorListens) {
  report();
  writeRules("evaluation interval = 50ms\nmemory for = 0s\n");
  auto alerting = start();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(states(*alerting).empty());
  alerting->listening(wallNow());
  report();
  EXPECT_TRUE(waitUntil([&] { return states(*alerting).size() == 1; }));
}

TEST_F(AlertingTest, ReloadedRulesApplyFromTheNextRoundAndABadFileChangesNothing) {
  writeRules("evaluation interval = 50ms\nmemory for = 0s\nmemory keep_firing_for = 0s\n");
  auto alerting = start();
  alerting->listening(wallNow());
  report();
  ASSERT_TRUE(
      waitUntil([&] { return states(*alerting) == std::vector<std::string>{"memory firing"}; }));

  // A bad file: the rules in force stay, and the error names the file and the line.
  writeRules("memory enabled = no\nlag blocks = x\n");
  auto bad = alerting->reloadRules();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "alert rules \"" + rules_ +
                             "\" line 2: invalid value \"x\" for lag blocks: want a whole number "
                             "of blocks from 1 to 1000000000");
  std::remove(rules_.c_str());
  EXPECT_THAT(alerting->reloadRules().error(), HasSubstr("cannot read alert rules"));
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(states(*alerting), ::testing::ElementsAre("memory firing"));
  EXPECT_EQ(hook_.requests().size(), 1u);

  // A good one: a rule now disabled resolves what it raised, at once (no hold).
  writeRules("evaluation interval = 50ms\nmemory enabled = no\n");
  ASSERT_TRUE(alerting->reloadRules().ok());
  EXPECT_TRUE(
      waitUntil([&] { return states(*alerting) == std::vector<std::string>{"memory resolved"}; }));
  ASSERT_TRUE(hook_.waitForRequests(2, 10s));
  EXPECT_EQ(boost::json::parse(hook_.requests()[1].body).at("state"), "resolved");
  alerting->stop();
}

TEST_F(AlertingTest, EachRoundJudgesTheEstimatesTheFleetHasThenOverUnchangedFigures) {
  // One report, then none: the rounds after it read no figures from the store. The
  // fleet's estimates change meanwhile: a disk filling, then none of the node; and the fleet
  // holds a node the store does not (its estimates judge nothing).
  std::atomic<int> filling{0};  // 0: none yet, 1: "/" filling, 2: none
  std::atomic<int> asked{0};
  AlertingOptions options;
  options.foresight = [&](Nanos, const Fleet::ForesightVisitor& each) {
    ForesightFacts elsewhere;
    elsewhere.disksFullIn = {{"/", 0}};
    each("another", std::move(elsewhere));
    if (filling != 2) {  // then the fleet no longer holds it (forgotten there): no estimates
      ForesightFacts f;
      if (filling == 1) f.disksFullIn = {{"/", 3600 * store::kNanosPerSecond}};
      each("hot", std::move(f));
    }
    ++asked;
  };
  writeRules(
      "evaluation interval = 50ms\nmemory enabled = no\ndisk_filling for = 0s\n"
      "disk_filling keep_firing_for = 0s\n");
  auto alerting = start(std::move(options));
  alerting->listening(wallNow());
  report();
  ASSERT_TRUE(waitUntil([&] { return asked >= 2; }));
  EXPECT_TRUE(states(*alerting).empty());
  filling = 1;
  ASSERT_TRUE(waitUntil(
      [&] { return states(*alerting) == std::vector<std::string>{"disk_filling firing"}; }));
  filling = 2;
  EXPECT_TRUE(waitUntil(
      [&] { return states(*alerting) == std::vector<std::string>{"disk_filling resolved"}; }));
  store::AlertQuery all;
  EXPECT_EQ(alerting->store().list(all)->alerts.size(), 1u);  // nothing on "another"
  alerting->stop();
}

}  // namespace
}  // namespace nodeagent::collector
