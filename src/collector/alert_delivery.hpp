#pragma once
// Sends alert transitions out: to Prometheus Alertmanager (its v2 API, POST /api/v2/alerts) and
// to plain webhooks (one JSON document per transition). Each destination has its own bounded
// queue and its own thread, so a slow or failing receiver holds up neither ingest, nor the
// evaluator, nor the other destinations. A failed exchange is retried with exponential back-off
// for a bounded time; a full queue drops the new notice and counts it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  std::size_t queueLimit = 1000;        // notices waiting per destination
  std::size_t alertmanagerBatch = 100;  // notices per POST to Alertmanager
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds longestRetry{60000};
  std::chrono::nanoseconds retryFor = std::chrono::minutes(15);
  std::chrono::milliseconds exchangeLimit{10000};
  // A firing alert sent to Alertmanager ends this long after it was sent unless it comes again:
  // should every collector stop, Alertmanager resolves it by itself.
  std::chrono::nanoseconds firingValidFor = std::chrono::minutes(4);
};

class AlertDelivery {
 public:
  AlertDelivery(std::vector<AlertDestination> destinations, DeliveryOptions options);
  ~AlertDelivery();
  AlertDelivery(const AlertDelivery&) = delete;
  AlertDelivery& operator=(const AlertDelivery&) = delete;

  void start();
  // Ends the threads; an exchange in progress ends within its time limit, and notices still
  // queued are logged as undelivered.
  void stop();

  // A transition: to every destination.
  void notify(const AlertNotice& notice);
  // The firing alerts again, to the Alertmanager destinations only: it forgets an alert that is
  // not re-sent within its resolve_timeout.
  void refresh(const std::vector<AlertNotice>& firing);

  struct Stats {
    std::uint64_t delivered = 0;  // notices
    std::uint64_t failed = 0;     // notices given up on (time up, or refused for good)
    std::uint64_t retried = 0;    // exchanges tried again
    std::uint64_t dropped = 0;    // notices that found the queue full
  };
  std::size_t destinations() const { return channels_.size(); }
  Stats stats(std::size_t destination) const;
  // Whether every queue is empty and no exchange is in progress.
  bool idle() const;

  void appendPrometheus(std::string& out) const;

 private:
  struct Channel;
  void run(Channel& c);
  void deliver(Channel& c, nodeagent::HttpClient& client, const std::vector<AlertNotice>& batch);
  void enqueue(Channel& c, const AlertNotice& notice);

  DeliveryOptions options_;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::atomic<bool> stopping_{false};
};

// The bodies sent, at SENT_AT.
std::string alertmanagerBody(const std::vector<AlertNotice>& notices, Nanos sentAt,
                             std::chrono::nanoseconds firingValidFor);
std::string webhookBody(const AlertNotice& notice, Nanos sentAt);
// The notice's id, the same on every attempt, so that a receiver can drop a repeat.
std::string noticeId(const store::AlertRecord& alert);

}  // namespace nodeagent::collector
