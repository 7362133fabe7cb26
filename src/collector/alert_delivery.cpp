/*
 * Carries alert notices from the caller's thread to HTTP receivers. notify and refresh only copy a
 * notice into the queues; the worker in run takes notices off the front and hands them to deliver,
 * which builds the JSON, posts it and repeats until it is accepted or given up. Each queue is
 * served by one thread in order, so a resolved notice cannot overtake the firing one queued before
 * it. The per-channel mutex is not held during an exchange, and the outcome counters are atomics
 * that stats and appendPrometheus read without it.
 */
#include "collector/alert_delivery.hpp"

#include <algorithm>

#include "collector/fleet.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "types/duration.hpp"
#include "types/json_writer.hpp"
#include "types/log.hpp"
#include "types/report_body.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {
namespace {

using store::AlertRecord;
using store::AlertState;

std::string endpointOf(const AlertDestination& d) {
  if (d.kind == AlertDestination::Kind::webhook) return d.url;
  std::string base = d.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/v2/alerts";
}

std::string_view kindName(AlertDestination::Kind k) {
  return k == AlertDestination::Kind::alertmanager ? "alertmanager" : "webhook";
}

}  // namespace

// The state is part of the id, so the resolved notice of an alert is not taken for a repeat of its
// firing one. The time of sending is left out, since it changes from one attempt to the next.
std::string noticeId(const AlertRecord& a) {
  return a.rule + "-" + std::to_string(a.id) + "-" + std::to_string(a.startedAt) + "-" +
         std::string(store::alertStateName(a.state));
}

std::string alertmanagerBody(const std::vector<AlertNotice>& notices, Nanos sentAt,
                             std::chrono::nanoseconds firingValidFor) {
  std::string out = "[";
  for (const AlertNotice& n : notices) {
    const AlertRecord& a = n.alert;
    // The opening bracket alone makes the size 1, so the comma is written before every element but
    // the first.
    if (out.size() > 1) out += ',';
    out += "{\"labels\":{\"alertname\":";
    appendJsonString(out, n.alertName);
    out += ",\"node_id\":";
    appendJsonString(out, a.nodeId);
    out += ",\"rule\":";
    appendJsonString(out, a.rule);
    out += ",\"severity\":";
    appendJsonString(out, n.severity);
    out += "},\"annotations\":{\"summary\":";
    appendJsonString(out, a.summary);
    out += "},\"startsAt\":";
    appendTimeOrNull(out, a.startedAt);
    out += ",\"endsAt\":";
    // A firing alert has no real end yet, so it gets sentAt plus the validity: sent at 12:00 with
    // the default four minutes, it ends at 12:04. A later refresh moves that end forward.
    appendTimeOrNull(out, a.state == AlertState::resolved
                              ? a.resolvedAt
                              : std::optional<Nanos>(sentAt + firingValidFor.count()));
    out += '}';
  }
  out += ']';
  return out;
}

std::string webhookBody(const AlertNotice& n, Nanos sentAt) {
  const AlertRecord& a = n.alert;
  std::string out = "{\"id\":";
  appendJsonString(out, noticeId(a));
  out += ",\"state\":";
  appendJsonString(out, store::alertStateName(a.state));
  out += ",\"rule\":";
  appendJsonString(out, a.rule);
  out += ",\"alertname\":";
  appendJsonString(out, n.alertName);
  out += ",\"severity\":";
  appendJsonString(out, n.severity);
  out += ",\"node_id\":";
  appendJsonString(out, a.nodeId);
  out += ",\"summary\":";
  appendJsonString(out, a.summary);
  out += ",\"value\":";
  // A missing value, or one that appendJsonFloat declines to write, becomes null so that the
  // document stays valid JSON.
  if (!a.value || !appendJsonFloat(out, *a.value)) out += "null";
  out += ",\"started_at\":";
  appendTimeOrNull(out, a.startedAt);
  out += ",\"fired_at\":";
  appendTimeOrNull(out, a.firedAt);
  out += ",\"resolved_at\":";
  appendTimeOrNull(out, a.resolvedAt);
  out += ",\"sent_at\":";
  appendTimeOrNull(out, sentAt);
  out += '}';
  return out;
}

// One destination with its queue and worker. The mutex guards queue, busy and dropping;
// destination, endpoint and shown are set before the thread starts and only read afterwards. It is
// held by unique_ptr because a mutex cannot be moved and the worker keeps a reference to it.
struct AlertDelivery::Channel {
  AlertDestination destination;
  std::string endpoint;
  std::string shown;  // the URL without its password, for logs and labels
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<AlertNotice> queue;
  bool busy = false;
  bool dropping = false;  // a line was logged for the first notice dropped
  std::thread thread;
  std::atomic<std::uint64_t> delivered{0}, failed{0}, retried{0}, dropped{0};
};

AlertDelivery::AlertDelivery(std::vector<AlertDestination> destinations, DeliveryOptions options)
    : options_(options) {
  for (AlertDestination& d : destinations) {
    auto c = std::make_unique<Channel>();
    // The endpoint must be derived before the destination is moved from below.
    c->endpoint = endpointOf(d);
    c->shown = redactUrl(c->endpoint);
    c->destination = std::move(d);
    channels_.push_back(std::move(c));
  }
}

// The threads must be joined before the channels go: destroying a joinable std::thread terminates
// the process.
AlertDelivery::~AlertDelivery() { stop(); }

void AlertDelivery::start() {
  for (auto& c : channels_)
    if (!c->thread.joinable()) c->thread = std::thread([this, ch = c.get()] { run(*ch); });
}

void AlertDelivery::stop() {
  stopping_ = true;
  // Taking and releasing the mutex closes a gap: a worker that has just read stopping_ as false
  // but is not yet asleep holds it, so the notification cannot fall between its check and its
  // wait. All channels are woken before any is joined, so they wind down in parallel.
  for (auto& c : channels_) {
    { std::lock_guard lock(c->mutex); }
    c->wake.notify_all();
  }
  for (auto& c : channels_)
    if (c->thread.joinable()) c->thread.join();
}

void AlertDelivery::enqueue(Channel& c, const AlertNotice& notice) {
  {
    std::lock_guard lock(c.mutex);
    if (c.queue.size() >= options_.queueLimit) {
      c.dropped.fetch_add(1, std::memory_order_relaxed);
      // Only the first drop of a full spell is logged; run clears the flag once it has emptied the
      // queue.
      if (!c.dropping) {
        c.dropping = true;
        logLine("Alert delivery to " + c.shown + ": queue full (" +
                std::to_string(options_.queueLimit) + " notices), dropping new notices");
      }
      return;
    }
    c.queue.push_back(notice);
  }
  c.wake.notify_one();
}

void AlertDelivery::notify(const AlertNotice& notice) {
  for (auto& c : channels_) enqueue(*c, notice);
}

// Repeats share the queue and its limit with new transitions, so they too can be dropped.
void AlertDelivery::refresh(const std::vector<AlertNotice>& firing) {
  for (auto& c : channels_) {
    if (c->destination.kind != AlertDestination::Kind::alertmanager) continue;
    for (const AlertNotice& n : firing) enqueue(*c, n);
  }
}

AlertDelivery::Stats AlertDelivery::stats(std::size_t i) const {
  const Channel& c = *channels_.at(i);
  return Stats{c.delivered.load(), c.failed.load(), c.retried.load(), c.dropped.load()};
}

bool AlertDelivery::idle() const {
  for (const auto& c : channels_) {
    std::lock_guard lock(c->mutex);
    if (c->busy || !c->queue.empty()) return false;
  }
  return true;
}

void AlertDelivery::run(Channel& c) {
  HttpClientOptions clientOptions;
  clientOptions.connectTimeout = options_.exchangeLimit;
  HttpClient client(clientOptions);
  std::unique_lock lock(c.mutex);
  while (true) {
    // Stopping is tested before the queue, so a stop leaves waiting notices where they are, to be
    // counted in the last log line.
    c.wake.wait(lock, [&] { return stopping_.load() || !c.queue.empty(); });
    if (stopping_) break;
    // With the default batch of 100, 250 waiting notices leave as 100, 100 and 50; a webhook gets
    // one at a time.
    const std::size_t n = c.destination.kind == AlertDestination::Kind::alertmanager
                              ? std::min(c.queue.size(), options_.alertmanagerBatch)
                              : 1;
    std::vector<AlertNotice> batch(
        std::make_move_iterator(c.queue.begin()),
        std::make_move_iterator(c.queue.begin() + static_cast<std::ptrdiff_t>(n)));
    c.queue.erase(c.queue.begin(), c.queue.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.queue.empty()) c.dropping = false;
    // Set under the same lock that removed the batch, so idle never sees an empty queue while its
    // notices are still in flight.
    c.busy = true;
    lock.unlock();
    deliver(c, client, batch);
    lock.lock();
    c.busy = false;
  }
  if (!c.queue.empty())
    logLine("Alert delivery to " + c.shown + ": " + std::to_string(c.queue.size()) +
            " notices left undelivered at the stop");
}

void AlertDelivery::deliver(Channel& c, HttpClient& client, const std::vector<AlertNotice>& batch) {
  const auto begin = std::chrono::steady_clock::now();
  auto wait = options_.firstRetry;
  const std::string_view kind = kindName(c.destination.kind);
  for (int attempt = 1;; ++attempt) {
    nodeagent::HttpRequest request;
    request.method = "POST";
    request.url = c.endpoint;
    request.headers.push_back({"Content-Type", "application/json"});
    // The body is built anew for each attempt, so the sending time and a firing alert's end are
    // current even after long retries.
    const Nanos now = wallNow();
    request.body = c.destination.kind == AlertDestination::Kind::alertmanager
                       ? alertmanagerBody(batch, now, options_.firingValidFor)
                       : webhookBody(batch.front(), now);
    HttpLimits limits;
    limits.total = options_.exchangeLimit;
    limits.maxBody = 4096;
    auto answer = client.exchange(request, limits);
    std::string why;
    bool lasting = false;  // retrying cannot help
    if (!answer) {
      why = answer.error();
    } else if (answer->status >= 200 && answer->status < 300) {
      c.delivered.fetch_add(batch.size(), std::memory_order_relaxed);
      if (attempt > 1)
        logLine("Alert delivery to " + c.shown + " works again (attempt " +
                std::to_string(attempt) + ")");
      return;
    } else {
      why = "server returned status: " + answer->statusText;
      if (!answer->body.empty()) why += ": " + quote(shortened(trimSpace(answer->body), 200));
      // A 4xx answer means the request itself was refused, except 408 (timeout) and 429 (too many
      // requests), which may pass later.
      lasting = answer->status >= 400 && answer->status < 500 && answer->status != 408 &&
                answer->status != 429;
    }
    const auto spent = std::chrono::steady_clock::now() - begin;
    // Gives up before a wait that would overrun retryFor. With the defaults and instant failures
    // the waits are 1, 2, 4, 8, 16, 32 and then 60 seconds each, so attempt 20, at about 843
    // seconds, is the last: 843 + 60 exceeds 900.
    if (lasting || stopping_ || spent + wait > options_.retryFor) {
      c.failed.fetch_add(batch.size(), std::memory_order_relaxed);
      logLine("Alert delivery (" + std::string(kind) + ") to " + c.shown + " failed: " + why +
              "; gave up on " + std::to_string(batch.size()) + " notices after " +
              std::to_string(attempt) + " attempts");
      return;
    }
    c.retried.fetch_add(1, std::memory_order_relaxed);
    if (attempt == 1 || attempt % 10 == 0)
      logLine("Alert delivery (" + std::string(kind) + ") to " + c.shown + " failed: " + why +
              "; retrying in " + formatDuration(std::chrono::nanoseconds(wait).count()));
    std::unique_lock lock(c.mutex);
    // A newly queued notice signals the same condition variable, but the predicate looks only at
    // stopping_, so it does not cut the back-off short.
    if (c.wake.wait_for(lock, wait, [&] { return stopping_.load(); })) {
      c.failed.fetch_add(batch.size(), std::memory_order_relaxed);
      return;
    }
    wait = std::min(wait * 2, options_.longestRetry);
  }
}

void AlertDelivery::appendPrometheus(std::string& out) const {
  if (channels_.empty()) return;
  out +=
      "# HELP nodeagent_collector_alert_notices_total Alert notices by destination and outcome.\n"
      "# TYPE nodeagent_collector_alert_notices_total counter\n";
  for (const auto& c : channels_) {
    const std::pair<std::string_view, std::uint64_t> figures[] = {
        {"delivered", c->delivered.load()},
        {"failed", c->failed.load()},
        {"dropped", c->dropped.load()}};
    for (const auto& [outcome, n] : figures) {
      out += "nodeagent_collector_alert_notices_total{destination=\"";
      appendPrometheusLabelValue(out, c->shown);
      out += "\",outcome=\"";
      out += outcome;
      out += "\"} ";
      out += std::to_string(n);
      out += '\n';
    }
  }
  out +=
      "# HELP nodeagent_collector_alert_retries_total Alert delivery exchanges tried again.\n"
      "# TYPE nodeagent_collector_alert_retries_total counter\n";
  // A second pass, because the text format wants all samples of one metric together under its own
  // header.
  for (const auto& c : channels_) {
    out += "nodeagent_collector_alert_retries_total{destination=\"";
    appendPrometheusLabelValue(out, c->shown);
    out += "\"} ";
    out += std::to_string(c->retried.load());
    out += '\n';
  }
}

}  // namespace nodeagent::collector
