// Alert delivery against a local receiver: retries with back-off until it answers, the same
// document (and id) on every attempt, Alertmanager's v2 body, giving up on a lasting refusal
// or when the time is up, and a full queue dropping and counting.

#include "collector/alert_delivery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "support/fake_http_server.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
using nodeagent::test::FakeHttpServer;
using nodeagent::test::RecordedRequest;
using nodeagent::test::Reply;

constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kT0 = 1'760'000'000 * kSecond;  // 2025-10-09T08:53:20Z

// A firing alert that started at kT0 and fired 60 s later. The value 90 and the 1m30s of the
// summary are the same span, and the tests check both in what is sent.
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

// Short waits, so that a test with two refusals loses only about 60 ms (20, then 40). retryFor
// bounds all attempts for a notice together, exchangeLimit a single request.
DeliveryOptions quick() {
  DeliveryOptions o;
  o.firstRetry = 20ms;
  o.longestRetry = 80ms;
  o.retryFor = 10s;
  o.exchangeLimit = 2s;
  return o;
}

// Delivery happens on another thread, so results are polled every 10 ms.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, in case the condition came true during the final sleep.
  return done();
}

TEST(AlertDelivery, AWebhookGetsTheSameDocumentUntilItTakesIt) {
  // Atomic because the handler runs on the server's side while the test thread goes on.
  std::atomic<int> calls{0};
  FakeHttpServer receiver([&](const RecordedRequest&) {
    // Calls 1 and 2 are answered 503 and call 3 gets 200, which gives the three requests and two
    // retries expected below.
    return ++calls <= 2 ? Reply::status(503, "busy") : Reply::status(200);
  });
  const std::string hostPort = receiver.url().substr(7);
  AlertDelivery delivery(
      {{AlertDestination::Kind::webhook, "http://hook:s3cret@" + hostPort + "/hook"}}, quick());
  delivery.start();
  delivery.notify(firingNotice());
  ASSERT_TRUE(waitUntil([&] { return delivery.stats(0).delivered == 1; }));
  // Stopped before the counters and requests are read, so they can't change between the checks.
  delivery.stop();

  const auto stats = delivery.stats(0);
  EXPECT_EQ(stats.retried, 2u);
  EXPECT_EQ(stats.failed, 0u);
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::set<std::string> ids;
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.method, "POST");
    // The credentials of the URL travel in the Authorization header and don't show up in the
    // target.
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
    // to_number accepts the value whether it was written as an integer or as a floating-point
    // number.
    EXPECT_EQ(doc.at("value").to_number<double>(), 90);
    EXPECT_EQ(doc.at("started_at"), "2025-10-09T08:53:20Z");
    EXPECT_EQ(doc.at("fired_at"), "2025-10-09T08:54:20Z");
    // The key must be present with a null value: at() throws if it is missing.
    EXPECT_TRUE(doc.at("resolved_at").is_null());
  }
  EXPECT_EQ(ids.size(), 1u);  // a receiver can drop the repeats
}

TEST(AlertDelivery, AlertmanagerGetsItsV2BodyInBatches) {
  FakeHttpServer alertmanager([](const RecordedRequest&) { return Reply::status(200); });
  // The slash added to the URL must not be doubled: the target below is exactly /api/v2/alerts.
  AlertDelivery delivery({{AlertDestination::Kind::alertmanager, alertmanager.url() + "/"}},
                         quick());
  AlertNotice resolved = firingNotice("rack-2");
  resolved.alert.state = store::AlertState::resolved;
  resolved.alert.resolvedAt = kT0 + 120 * kSecond;
  // Queued before the thread starts: both go in one request.
  delivery.notify(firingNotice());
  delivery.notify(resolved);
  delivery.start();
  // The counter is of notices, not requests: one request carrying both raises it by 2.
  ASSERT_TRUE(waitUntil([&] { return delivery.stats(0).delivered == 2; }));
  delivery.stop();

  const auto requests = alertmanager.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v2/alerts");
  const auto alerts = boost::json::parse(requests[0].body).as_array();
  ASSERT_EQ(alerts.size(), 2u);
  const auto& first = alerts[0].as_object();
  // JSON objects compare equal whatever the order of their keys, but an extra label would fail.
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
  // With attempts at about 0, 20, 60, 140 and 220 ms, some five or six fit. The bounds of 3 and 8
  // below leave room for a slow machine.
  options.retryFor = 300ms;
  AlertDelivery delivery({{AlertDestination::Kind::webhook, refusing.url()},
                          {AlertDestination::Kind::alertmanager, failing.url()}},
                         options);
  delivery.start();
  delivery.notify(firingNotice());
  // Each destination counts its own failure, one for the refusal and one for the time limit,
  // though the notice was the same.
  ASSERT_TRUE(
      waitUntil([&] { return delivery.stats(0).failed == 1 && delivery.stats(1).failed == 1; }));
  EXPECT_EQ(refusing.requests().size(), 1u);  // a 400 is not tried again
  EXPECT_EQ(delivery.stats(0).retried, 0u);
  // 20, 40, 80, 80 ms... within 300 ms: a handful of attempts, each counted.
  const auto attempts = failing.requests().size();
  EXPECT_GE(attempts, 3u);
  EXPECT_LE(attempts, 8u);
  // The first attempt is no retry, hence one less than the requests received.
  EXPECT_EQ(delivery.stats(1).retried, attempts - 1);
  EXPECT_TRUE(delivery.idle());
  std::string metrics;
  delivery.appendPrometheus(metrics);
  EXPECT_THAT(metrics,
              ::testing::HasSubstr("nodeagent_collector_alert_notices_total{destination=\"" +
                                   refusing.url() + "\",outcome=\"failed\"} 1\n"));
}

TEST(AlertDelivery, AFullQueueDropsAndCountsWithoutBlocking) {
  FakeHttpServer hanging([](const RecordedRequest&) { return Reply::hangForever(); });
  FakeHttpServer quickOne([](const RecordedRequest&) { return Reply::status(204); });
  DeliveryOptions options = quick();
  // Of five notices, n0 is being sent, n1 and n2 fill the queue, and n3 and n4 are dropped. The
  // one being sent takes no place in the queue.
  options.queueLimit = 2;
  options.exchangeLimit = 3s;
  AlertDelivery delivery({{AlertDestination::Kind::webhook, hanging.url()},
                          {AlertDestination::Kind::webhook, quickOne.url()}},
                         options);
  delivery.start();
  delivery.notify(firingNotice("n0"));
  // Without this wait n0 might still be queued when the others arrive, and the number dropped
  // would depend on timing.
  ASSERT_TRUE(hanging.waitForRequests(1, 5s));  // the first is on its way, and hangs
  const auto before = std::chrono::steady_clock::now();
  for (int i = 1; i <= 4; ++i) delivery.notify(firingNotice("n" + std::to_string(i)));
  // The exchange may hang for 3 s, so returning within 1 s shows that notify doesn't wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(delivery.stats(0).dropped, 2u);
  // The other destination is not held up by the hanging one.
  ASSERT_TRUE(
      waitUntil([&] { return delivery.stats(1).delivered + delivery.stats(1).dropped == 5; }));
  // How many of the five are dropped here depends on how fast the thread empties the queue, so
  // only a lower bound is certain.
  EXPECT_GE(delivery.stats(1).delivered, options.queueLimit);
  EXPECT_EQ(delivery.stats(0).delivered, 0u);
  delivery.stop();  // within the exchange's limit
}

}  // namespace
}  // namespace nodeagent::collector
