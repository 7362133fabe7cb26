#pragma once
// Sends alert transitions out: to Prometheus Alertmanager (its v2 API, POST /api/v2/alerts) and
// to plain webhooks (one JSON document per transition). Each destination has its own thread,
// so a slow or failing receiver holds up neither ingest, nor the evaluator, nor the other
// destinations.
//
// A transition is a notice in the store (one per destination, stored with the evaluator's
// round), kept there until it is delivered or given up: a stop, a restart or a change of
// evaluator loses none. Each thread takes its destination's notices from the store in their
// order and only while this collector holds the evaluator's lease; a failed exchange is retried
// with exponential back-off until the notice's retry time runs out, and a notice given up is
// logged and counted. Firing alerts are sent to Alertmanager again as one batch of what fires
// at that moment, which replaces a batch not yet sent (whatever their number, nothing is
// queued twice); a transition of an alert goes before it and takes it out of that batch.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "store/alert_store.hpp"

namespace nodeagent {
class HttpClient;
}

namespace nodeagent::collector {

using store::Nanos;

struct AlertNotice {
  store::AlertRecord alert;  // firing or resolved
  std::string alertName;     // NodeStale, ...
  std::string severity;
};

struct AlertDestination {
  enum class Kind { alertmanager, webhook } kind;
  std::string url;  // Alertmanager: its base URL; webhook: where each document is POSTed
};

struct DeliveryOptions {
  // Notices kept in the store per destination; a transition beyond it is dropped and counted.
  std::size_t queueLimit = 100000;
  std::size_t alertmanagerBatch = 100;  // alerts per POST to Alertmanager
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds longestRetry{60000};
  std::chrono::nanoseconds retryFor = std::chrono::minutes(15);
  std::chrono::milliseconds exchangeLimit{10000};
  // A firing alert sent to Alertmanager ends this long after it was sent unless it comes again:
  // should every collector stop, Alertmanager resolves it by itself.
  std::chrono::nanoseconds firingValidFor = std::chrono::minutes(4);
  // How often a thread looks at the store without being woken: notices stored before a start
  // or a takeover, a store that failed.
  std::chrono::milliseconds poll{1000};
};

class AlertDelivery {
 public:
  // Takes notices from OUTBOX, which outlives this.
  AlertDelivery(std::vector<AlertDestination> destinations, DeliveryOptions options,
                store::AlertStore& outbox);
  ~AlertDelivery();
  AlertDelivery(const AlertDelivery&) = delete;
  AlertDelivery& operator=(const AlertDelivery&) = delete;

  void start();
  // Ends the threads; an exchange in progress ends within its time limit. Notices not yet
  // delivered stay in the store for the next evaluator.
  void stop();

  // The notices of the transition NOTICE (saves[SAVE] of the evaluator's round) for every
  // destination with room, at NOW; a destination without room drops it and counts it.
  std::vector<store::NewNotice> noticesFor(std::size_t save, const AlertNotice& notice, Nanos now);
  // After the round: its notices are in the store (STORED), or the round failed and they are
  // not.
  void stored(const std::vector<store::NewNotice>& notices, bool stored);
  // This collector evaluates from now on: the store's notices are counted and delivery begins
  // from the first of them. Nothing is sent before.
  void resume();
  // Another collector evaluates: sending stops, and the resend waiting is dropped.
  void pause();

  // The firing alerts again, to the Alertmanager destinations only: it forgets an alert that is
  // not re-sent within its resolve_timeout.
  void refresh(std::vector<AlertNotice> firing);
  // The settings of a new rules file.
  void setTimings(std::chrono::nanoseconds retryFor, std::chrono::nanoseconds firingValidFor);

  struct Stats {
    std::uint64_t delivered = 0;  // notices (and resent alerts)
    std::uint64_t failed = 0;     // notices given up on (time up, or refused for good)
    std::uint64_t retried = 0;    // exchanges tried again
    std::uint64_t dropped = 0;    // notices that found no room in the store
  };
  std::size_t destinations() const { return channels_.size(); }
  // The destinations as the store's notices name them.
  std::vector<std::string> keys() const;
  Stats stats(std::size_t destination) const;
  // Whether every destination has nothing left to send and no exchange in progress.
  bool idle() const;

  void appendPrometheus(std::string& out) const;

 private:
  struct Channel;
  void run(Channel& c);
  void work(Channel& c, nodeagent::HttpClient& client);
  // Sends BATCH until delivered or given up; false when it stopped for the stop or the lease.
  bool deliver(Channel& c, nodeagent::HttpClient& client, std::vector<store::NoticeRecord> batch);
  // The next piece of the resend; false when there is none.
  bool resend(Channel& c, nodeagent::HttpClient& client);
  // Removes finished notices from the store (and the count of what waits there).
  void finish(Channel& c, std::vector<std::int64_t> ids);
  void giveUp(Channel& c, const std::vector<store::NoticeRecord>& notices, const std::string& why);
  Result<void> post(Channel& c, nodeagent::HttpClient& client,
                    const std::vector<AlertNotice>& notices, bool& lasting);
  // Waits WAIT unless stopped; false when stopped.
  bool sleep(Channel& c, std::chrono::milliseconds wait);
  void problem(Channel& c, const std::string& text);

  DeliveryOptions options_;
  store::AlertStore& outbox_;
  std::atomic<std::int64_t> retryFor_;
  std::atomic<std::int64_t> firingValidFor_;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> active_{false};  // between resume() and pause()
};

// The bodies sent, at SENT_AT.
std::string alertmanagerBody(const std::vector<AlertNotice>& notices, Nanos sentAt,
                             std::chrono::nanoseconds firingValidFor);
std::string webhookBody(const AlertNotice& notice, Nanos sentAt);
// The notice's id, the same on every attempt, so that a receiver can drop a repeat.
std::string noticeId(const store::AlertRecord& alert);

}  // namespace nodeagent::collector
