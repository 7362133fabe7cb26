// Alert delivery from an SQLite store against a local receiver: retries with back-off until it
// answers, the same document (and id) on every attempt, Alertmanager's v2 body, giving up on a
// lasting refusal or when the time is up, a full store dropping and counting, and resends as one
// batch of what fires at that moment.

#include "alerts/delivery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <set>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
using nodeagent::test::FakeHttpServer;
using nodeagent::test::RecordedRequest;
using nodeagent::test::Reply;

constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kT0 = 1'760'000'000 * kSecond;  // 2025-10-09T08:53:20Z

AlertNotice firingNotice(std::string nodeId = "rack-1") {
  AlertNotice n;
  n.alert.id = 12;
  n.alert.rule = "stale";
  n.alert.nodeId = std::move(nodeId);
  n.alert.state = store::AlertState::firing;
  n.alert.startedAt = kT0;
  n.alert.firedAt = kT0 + 60 * kSecond;
  n.alert.value = 90;
  n.alert.summary = "no report for 1m30s";
  n.alertName = "NodeStale";
  n.severity = "critical";
  return n;
}

DeliveryOptions quick() {
  DeliveryOptions o;
  o.firstRetry = 20ms;
  o.longestRetry = 80ms;
  o.retryFor = 10s;
  o.exchangeLimit = 2s;
  return o;
}

// The store the notices wait in, as the evaluator leaves them there.
class Outbox {
 public:
  Outbox() {
    const std::string path = (dir_.path() / "alerts.db").string();
    auto reports = store::openStore(path);  // the schema
    EXPECT_TRUE(reports.ok()) << reports.error();
    auto alerts = store::openAlertStore(path);
    EXPECT_TRUE(alerts.ok()) << alerts.error();
    store_ = std::move(*alerts);
  }
  store::AlertStore& store() { return *store_; }

  // A round with the transition of NOTICE, its alert saved anew.
  void transition(AlertDelivery& delivery, AlertNotice notice) {
    std::vector<store::AlertRecord> saves{notice.alert};
    saves[0].id = 0;
    const auto notices = delivery.noticesFor(0, notice, wallNow());
    const auto r = store_->apply(saves, {}, notices);
    EXPECT_TRUE(r.ok()) << r.error();
    delivery.stored(notices, r.ok());
  }

 private:
  test::TempDir dir_;
  std::unique_ptr<store::AlertStore> store_;
};

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(AlertDelivery, AWebhookGetsTheSameDocumentUntilItTakesIt) {
  std::atomic<int> calls{0};
  FakeHttpServer receiver([&](const RecordedRequest&) {
    return ++calls <= 2 ? Reply::status(503, "busy") : Reply::status(200);
  });
  const std::string hostPort = receiver.url().substr(7);
  Outbox outbox;
  AlertDelivery delivery(
      {{AlertDestination::Kind::webhook, "http://hook:s3cret@" + hostPort + "/hook"}}, quick(),
      outbox.store());
  delivery.start();
  delivery.resume();  // as the evaluator does when it takes over
  outbox.transition(delivery, firingNotice());
  ASSERT_TRUE(waitUntil([&] { return delivery.stats(0).delivered == 1; }));
  delivery.stop();

  const auto stats = delivery.stats(0);
  EXPECT_EQ(stats.retried, 2u);
  EXPECT_EQ(stats.failed, 0u);
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::set<std::string> ids;
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/hook");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Basic aG9vazpzM2NyZXQ=");  // hook:s3cret
    const auto doc = boost::json::parse(r.body).as_object();
    ids.insert(std::string(doc.at("id").as_string()));
    EXPECT_EQ(doc.at("state"), "firing");
    EXPECT_EQ(doc.at("rule"), "stale");
    EXPECT_EQ(doc.at("alertname"), "NodeStale");
    EXPECT_EQ(doc.at("severity"), "critical");
    EXPECT_EQ(doc.at("node_id"), "rack-1");
    EXPECT_EQ(doc.at("summary"), "no report for 1m30s");
    EXPECT_EQ(doc.at("value").to_number<double>(), 90);
    EXPECT_EQ(doc.at("started_at"), "2025-10-09T08:53:20Z");
    EXPECT_EQ(doc.at("fired_at"), "2025-10-09T08:54:20Z");
    EXPECT_TRUE(doc.at("resolved_at").is_null());
  }
  EXPECT_EQ(ids.size(), 1u);  // a receiver can drop the repeats
}

TEST(AlertDelivery, AlertmanagerGetsItsV2BodyInBatches) {
  FakeHttpServer alertmanager([](const RecordedRequest&) { return Reply::status(200); });
  Outbox outbox;
  AlertDelivery delivery({{AlertDestination::Kind::alertmanager, alertmanager.url() + "/"}},
                         quick(), outbox.store());
  AlertNotice resolved = firingNotice("rack-2");
  resolved.alert.state = store::AlertState::resolved;
  resolved.alert.resolvedAt = kT0 + 120 * kSecond;
  // Stored before the thread starts: both go in one request.
  outbox.transition(delivery, firingNotice());
  outbox.transition(delivery, resolved);
  delivery.start();
  delivery.resume();  // as the evaluator does when it takes over
  ASSERT_TRUE(waitUntil([&] { return delivery.stats(0).delivered == 2; }));
  delivery.stop();

  const auto requests = alertmanager.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v2/alerts");
  const auto alerts = boost::json::parse(requests[0].body).as_array();
  ASSERT_EQ(alerts.size(), 2u);
  const auto& first = alerts[0].as_object();
  EXPECT_EQ(first.at("labels"), boost::json::parse(R"({"alertname":"NodeStale","node_id":"rack-1",
                                                     "rule":"stale","severity":"critical"})"));
  EXPECT_EQ(first.at("annotations").at("summary"), "no report for 1m30s");
  EXPECT_EQ(first.at("startsAt"), "2025-10-09T08:53:20Z");
  // A firing alert ends unless it is sent again: in the future, a few resends from now.
  EXPECT_GT(std::string(first.at("endsAt").as_string()), "2026");
  EXPECT_EQ(alerts[1].at("endsAt"), "2025-10-09T08:55:20Z");
  EXPECT_EQ(alerts[1].at("labels").at("node_id"), "rack-2");
}

TEST(AlertDelivery, GivesUpOnALastingRefusalAndWhenTimeIsUp) {
  FakeHttpServer refusing([](const RecordedRequest&) { return Reply::status(400, "bad alert"); });
  FakeHttpServer failing([](const RecordedRequest&) { return Reply::status(500); });
  DeliveryOptions options = quick();
  options.retryFor = 300ms;
  Outbox outbox;
  AlertDelivery delivery({{AlertDestination::Kind::webhook, refusing.url()},
                          {AlertDestination::Kind::alertmanager, failing.url()}},
                         options, outbox.store());
  delivery.start();
  delivery.resume();  // as the evaluator does when it takes over
  outbox.transition(delivery, firingNotice());
  ASSERT_TRUE(
      waitUntil([&] { return delivery.stats(0).failed == 1 && delivery.stats(1).failed == 1; }));
  EXPECT_EQ(refusing.requests().size(), 1u);  // a 400 is not tried again
  EXPECT_EQ(delivery.stats(0).retried, 0u);
  // 20, 40, 80, 80 ms... within 300 ms: a handful of attempts, each counted.
  const auto attempts = failing.requests().size();
  EXPECT_GE(attempts, 3u);
  EXPECT_LE(attempts, 8u);
  EXPECT_EQ(delivery.stats(1).retried, attempts - 1);
  EXPECT_TRUE(waitUntil([&] { return delivery.idle(); }));
  EXPECT_TRUE(outbox.store().notices(delivery.keys()[1], 0, 10)->empty());  // given up: gone
  std::string metrics;
  delivery.appendPrometheus(metrics);
  EXPECT_THAT(metrics,
              ::testing::HasSubstr("nodeagent_collector_alert_notices_total{destination=\"" +
                                   refusing.url() + "\",outcome=\"failed\"} 1\n"));
}

TEST(AlertDelivery, AFullStoreDropsAndCountsWithoutBlocking) {
  FakeHttpServer hanging([](const RecordedRequest&) { return Reply::hangForever(); });
  FakeHttpServer quickOne([](const RecordedRequest&) { return Reply::status(204); });
  DeliveryOptions options = quick();
  options.queueLimit = 2;
  options.exchangeLimit = 3s;
  Outbox outbox;
  AlertDelivery delivery({{AlertDestination::Kind::webhook, hanging.url()},
                          {AlertDestination::Kind::webhook, quickOne.url()}},
                         options, outbox.store());
  delivery.start();
  delivery.resume();  // as the evaluator does when it takes over
  outbox.transition(delivery, firingNotice("n0"));
  ASSERT_TRUE(hanging.waitForRequests(1, 5s));  // the first is on its way, and hangs
  const auto before = std::chrono::steady_clock::now();
  for (int i = 1; i <= 4; ++i) outbox.transition(delivery, firingNotice("n" + std::to_string(i)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // The one on its way waits in the store until delivered: room for one more.
  EXPECT_EQ(delivery.stats(0).dropped, 3u);
  // The other destination is not held up by the hanging one.
  ASSERT_TRUE(
      waitUntil([&] { return delivery.stats(1).delivered + delivery.stats(1).dropped == 5; }));
  EXPECT_GE(delivery.stats(1).delivered, options.queueLimit);
  EXPECT_EQ(delivery.stats(0).delivered, 0u);
  delivery.stop();  // within the exchange's limit
}

// A resend replaces the one not yet sent: however many alerts fire and however often they are
// sent again, each resend costs one pass over what fires at that moment.
TEST(AlertDelivery, AResendIsOneBatchOfWhatFiresNowReplacingTheOneNotYetSent) {
  constexpr int kFiring = 1500;
  FakeHttpServer alertmanager([](const RecordedRequest&) {
    Reply r = Reply::status(200);
    r.delay = 20ms;
    return r;
  });
  Outbox outbox;
  AlertDelivery delivery({{AlertDestination::Kind::alertmanager, alertmanager.url()}}, quick(),
                         outbox.store());
  std::vector<AlertNotice> firing;
  for (int i = 0; i < kFiring; ++i) {
    firing.push_back(firingNotice("n" + std::to_string(i)));
    firing.back().alert.id = i + 1;
  }
  delivery.start();
  delivery.resume();  // as the evaluator does when it takes over
  for (int round = 0; round < 5; ++round) delivery.refresh(firing);
  ASSERT_TRUE(waitUntil([&] { return delivery.idle(); }, 30s));
  delivery.stop();

  std::set<std::string> nodes;
  std::size_t sent = 0;
  for (const RecordedRequest& r : alertmanager.requests()) {
    const auto alerts = boost::json::parse(r.body).as_array();
    EXPECT_LE(alerts.size(), 100u);
    sent += alerts.size();
    for (const auto& a : alerts)
      nodes.insert(std::string(a.at("labels").at("node_id").as_string()));
  }
  EXPECT_EQ(nodes.size(), static_cast<std::size_t>(kFiring));  // every one of them
  EXPECT_LE(sent, kFiring + 4 * 100u);  // at most a piece per replaced resend besides
  EXPECT_EQ(delivery.stats(0).dropped, 0u);
}

// A transition of an alert goes before the resend that still counts it as firing, and takes it
// out: Alertmanager never hears "firing" after "resolved".
TEST(AlertDelivery, ATransitionTakesItsAlertOutOfTheResend) {
  FakeHttpServer alertmanager([](const RecordedRequest&) { return Reply::status(200); });
  Outbox outbox;
  AlertDelivery delivery({{AlertDestination::Kind::alertmanager, alertmanager.url()}}, quick(),
                         outbox.store());
  delivery.resume();  // as the evaluator does when it takes over
  AlertNotice gone = firingNotice("gone");
  gone.alert.id = 0;
  ASSERT_TRUE(outbox.store().save(gone.alert).ok());
  AlertNotice still = firingNotice("still");
  still.alert.id = gone.alert.id + 1000;
  delivery.refresh({gone, still});
  gone.alert.state = store::AlertState::resolved;
  gone.alert.resolvedAt = kT0 + 100 * kSecond;
  std::vector<store::AlertRecord> saves{gone.alert};
  const auto notices = delivery.noticesFor(0, gone, wallNow());
  ASSERT_TRUE(outbox.store().apply(saves, {}, notices).ok());
  delivery.stored(notices, true);
  delivery.start();
  ASSERT_TRUE(waitUntil([&] { return delivery.idle(); }));
  delivery.stop();

  std::vector<std::string> seen;
  for (const RecordedRequest& r : alertmanager.requests()) {
    const boost::json::value alerts = boost::json::parse(r.body);
    for (const auto& a : alerts.as_array())
      seen.push_back(std::string(a.at("labels").at("node_id").as_string()) +
                     (std::string(a.at("endsAt").as_string()) < "2026" ? " resolved" : " firing"));
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("gone resolved", "still firing"));
}

}  // namespace
}  // namespace nodeagent::collector
