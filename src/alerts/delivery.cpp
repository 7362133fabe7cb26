/*
 * Carries alert notices from the store to each destination, with one thread and one channel per
 * destination, so that a slow receiver does not hold up the others. A notice gets a place in the
 * queue in noticesFor(), is saved by the caller, and is announced by stored(); the thread then
 * reads it back from the store, posts it and removes it. Whatever is still unsent at a stop
 * therefore remains in the store. Alertmanager channels also repeat the firing alerts given to
 * refresh(), once no stored notice is waiting. Sending needs resume() to have been called and the
 * store's lease to be held.
 */
#include "alerts/delivery.hpp"

#include <algorithm>
#include <utility>

#include "fleet/prometheus_text.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "types/duration.hpp"
#include "types/json_writer.hpp"
#include "types/log.hpp"
#include "types/report_body.hpp"
#include "types/text.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent::collector {
namespace {

using store::AlertRecord;
using store::AlertState;

// A webhook URL is used as given. For Alertmanager, trailing slashes go first, so a base ending in
// "/prom//" becomes "/prom/api/v2/alerts" with no empty path segment.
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

// Built from stored fields alone, so a notice sent twice carries the same id and a receiver can
// recognise the repeat. Rule "stale", alert 7, start 1000 and state firing give
// "stale-7-1000-firing"; the resolved notice of that alert differs in its last part.
std::string noticeId(const AlertRecord& a) {
  return a.rule + "-" + std::to_string(a.id) + "-" + std::to_string(a.startedAt) + "-" +
         std::string(store::alertStateName(a.state));
}

std::string alertmanagerBody(const std::vector<AlertNotice>& notices, Nanos sentAt,
                             std::chrono::nanoseconds firingValidFor) {
  std::string out = "[";
  for (const AlertNotice& n : notices) {
    const AlertRecord& a = n.alert;
    // The opening bracket is one character, so a longer text means an alert has been written
    // already.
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
    appendJsonTimeOrNull(out, a.startedAt);
    out += ",\"endsAt\":";
    // A resolved alert ends when it was resolved. Any other gets an end in the future, counted
    // from this sending, so Alertmanager lets it lapse by itself if the resends stop coming.
    appendJsonTimeOrNull(out, a.state == AlertState::resolved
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
  // A missing value, or one appendJsonFloat declines to write, becomes null, which keeps the
  // object valid JSON.
  if (!a.value || !appendJsonFloat(out, *a.value)) out += "null";
  out += ",\"started_at\":";
  appendJsonTimeOrNull(out, a.startedAt);
  out += ",\"fired_at\":";
  appendJsonTimeOrNull(out, a.firedAt);
  out += ",\"resolved_at\":";
  appendJsonTimeOrNull(out, a.resolvedAt);
  out += ",\"sent_at\":";
  appendJsonTimeOrNull(out, sentAt);
  out += '}';
  return out;
}

// What one destination's thread shares with the callers. The mutex guards woken, busy and the
// resend fields, superseded included; the atomics may be touched without it. The fields at the end
// belong to the thread and have no lock, so no other method may use them while it runs.
struct AlertDelivery::Channel {
  AlertDestination destination;
  std::string endpoint;
  std::string shown;  // the URL without its password, for logs and labels
  std::string key;    // what the store's notices name it by
  mutable std::mutex mutex;
  std::condition_variable wake;
  // Remembers a wake-up that comes while the thread is working and not waiting on the condition
  // variable.
  bool woken = false;
  bool busy = false;
  // The resend: the alerts firing when it was made, sent from NEXT on; alerts with a transition
  // taken since are left out.
  std::vector<AlertNotice> resend;
  std::size_t resendNext = 0;
  std::uint64_t resendGeneration = 0;
  std::unordered_set<std::int64_t> superseded;
  std::atomic<bool> restart{false};      // begin again from the store's first notice
  std::atomic<std::int64_t> waiting{0};  // notices in the store
  std::atomic<bool> dropping{false};     // a line was logged for the first notice dropped
  std::thread thread;
  std::atomic<std::uint64_t> delivered{0}, failed{0}, retried{0}, dropped{0};
  // The thread's own.
  std::int64_t afterId = 0;
  std::vector<std::int64_t> unfinished;  // delivered or given up, not yet removed from the store
  std::string lastProblem;
};

namespace {

// "1 notice (stale on \"n1\", firing)", "3 notices (stale on \"n1\", firing, and 2 more)".
std::string described(const std::vector<store::NoticeRecord>& notices) {
  if (notices.empty()) return "no notice";
  const AlertRecord& a = notices.front().alert;
  std::string text =
      std::to_string(notices.size()) + (notices.size() == 1 ? " notice (" : " notices (") + a.rule +
      " on " + quote(shortened(a.nodeId, 64)) + ", " + std::string(store::alertStateName(a.state));
  if (notices.size() > 1) text += ", and " + std::to_string(notices.size() - 1) + " more";
  return text + ")";
}

std::vector<std::int64_t> idsOf(const std::vector<store::NoticeRecord>& notices) {
  std::vector<std::int64_t> ids;
  for (const store::NoticeRecord& n : notices) ids.push_back(n.id);
  return ids;
}

// The notices of BATCH whose retry time ends before BEFORE, taken out of it.
std::vector<store::NoticeRecord> takeExpired(std::vector<store::NoticeRecord>& batch,
                                             Nanos before) {
  std::vector<store::NoticeRecord> expired;
  std::erase_if(batch, [&](store::NoticeRecord& n) {
    // The limit itself still counts as in time: with BEFORE at 100, a notice that ends at 100
    // stays and one that ends at 99 is taken out.
    if (n.giveUpAt >= before) return false;
    expired.push_back(std::move(n));
    return true;
  });
  return expired;
}

}  // namespace

AlertDelivery::AlertDelivery(std::vector<AlertDestination> destinations, DeliveryOptions options,
                             store::AlertStore& outbox)
    : options_(options),
      outbox_(outbox),
      retryFor_(options.retryFor.count()),
      firingValidFor_(options.firingValidFor.count()) {
  for (AlertDestination& d : destinations) {
    auto c = std::make_unique<Channel>();
    // The endpoint and the key are derived before the destination is moved into the channel. The
    // key is what stored notices are looked up by, so a change to its form would leave those saved
    // under the old one unread. It is made from the redacted URL, which keeps the password out of
    // the store.
    c->endpoint = endpointOf(d);
    c->shown = redactUrl(c->endpoint);
    c->key = std::string(kindName(d.kind)) + " " + c->shown;
    c->destination = std::move(d);
    channels_.push_back(std::move(c));
  }
}

AlertDelivery::~AlertDelivery() { stop(); }

void AlertDelivery::start() {
  // The joinable check makes a second start() harmless. The thread keeps a plain pointer to its
  // channel, which stays valid because the vector owns channels through unique_ptr and stop()
  // joins before they are destroyed.
  for (auto& c : channels_)
    if (!c->thread.joinable()) c->thread = std::thread([this, ch = c.get()] { run(*ch); });
}

void AlertDelivery::stop() {
  stopping_ = true;
  // Taking each mutex for a moment closes a gap: a thread that has just seen stopping_ as false,
  // but is not yet waiting, would otherwise miss the notification and sleep out its whole wait.
  // All channels are woken before the first join, so their last exchanges end side by side.
  for (auto& c : channels_) {
    { std::lock_guard lock(c->mutex); }
    c->wake.notify_all();
  }
  for (auto& c : channels_)
    if (c->thread.joinable()) c->thread.join();
}

std::vector<store::NewNotice> AlertDelivery::noticesFor(std::size_t save, const AlertNotice& notice,
                                                        Nanos now) {
  std::vector<store::NewNotice> out;
  for (auto& c : channels_) {
    // The place is taken before the notice is saved, and fetch_add returns the count before it.
    // With a limit of 100, a previous count of 99 is accepted as the hundredth notice, while 100
    // is refused and the place given back.
    if (static_cast<std::size_t>(c->waiting.fetch_add(1)) >= options_.queueLimit) {
      c->waiting.fetch_sub(1);
      c->dropped.fetch_add(1, std::memory_order_relaxed);
      if (!c->dropping.exchange(true))
        logLine("Alert delivery to " + c->shown + ": " + std::to_string(options_.queueLimit) +
                " notices wait already, dropping new notices");
      continue;
    }
    // An accepted notice ends the run of drops, so the next full queue is logged again, once.
    c->dropping = false;
    store::NewNotice n;
    n.save = save;
    n.destination = c->key;
    n.alertName = notice.alertName;
    n.severity = notice.severity;
    n.createdAt = now;
    // The deadline is fixed here from the retry time now in force; a later setTimings() does not
    // move it.
    n.giveUpAt = now + retryFor_.load();
    out.push_back(std::move(n));
  }
  return out;
}

void AlertDelivery::stored(const std::vector<store::NewNotice>& notices, bool stored) {
  if (notices.empty()) return;
  for (auto& c : channels_) {
    // When the save failed, the places taken in noticesFor() are given back, counted by
    // destination because a full channel may have contributed none. Otherwise each channel is
    // woken, which costs one without new notices no more than a look at the store.
    if (!stored) {
      const auto mine =
          std::count_if(notices.begin(), notices.end(),
                        [&](const store::NewNotice& n) { return n.destination == c->key; });
      c->waiting.fetch_sub(mine);
      continue;
    }
    {
      std::lock_guard lock(c->mutex);
      c->woken = true;
    }
    c->wake.notify_one();
  }
}

void AlertDelivery::resume() {
  active_ = true;
  auto counts = outbox_.noticeCounts();
  if (!counts) logLine("Alert delivery: cannot count the stored notices: " + counts.error());
  for (auto& c : channels_) {
    // The store's count replaces the one in memory, and a key it does not list counts as zero. If
    // counting failed, the old figure stays and delivery goes on regardless.
    if (counts) {
      std::int64_t n = 0;
      for (const auto& [key, count] : *counts)
        if (key == c->key) n = count;
      c->waiting = n;
      if (n > 0)
        logLine("Alert delivery to " + c->shown + ": " + std::to_string(n) +
                " notices from before wait in the store");
    }
    // Set before the wake-up, so the thread rereads the store from its first notice instead of
    // continuing after the last id it handled.
    c->restart = true;
    {
      std::lock_guard lock(c->mutex);
      c->resend.clear();
      c->superseded.clear();
      c->woken = true;
    }
    c->wake.notify_one();
  }
}

// Drops the pending resend. work() looks at active_ between pages, so an exchange already under
// way is not cut short.
void AlertDelivery::pause() {
  active_ = false;
  for (auto& c : channels_) {
    std::lock_guard lock(c->mutex);
    c->resend.clear();
    c->superseded.clear();
  }
}

void AlertDelivery::refresh(std::vector<AlertNotice> firing) {
  for (auto& c : channels_) {
    // Webhooks are told of transitions alone; Alertmanager needs firing alerts repeated before
    // their endsAt passes.
    if (c->destination.kind != AlertDestination::Kind::alertmanager) continue;
    {
      std::lock_guard lock(c->mutex);
      c->resend = firing;
      c->resendNext = 0;
      // The new number tells a resend() that is between attempts that its piece is out of date.
      // The superseded ids are cleared with it, since they applied to the previous list.
      ++c->resendGeneration;
      c->superseded.clear();
      c->woken = true;
    }
    c->wake.notify_one();
  }
}

void AlertDelivery::setTimings(std::chrono::nanoseconds retryFor,
                               std::chrono::nanoseconds firingValidFor) {
  // The retry time affects notices made from now on, the validity the next request body that is
  // built.
  retryFor_ = retryFor.count();
  firingValidFor_ = firingValidFor.count();
}

std::vector<std::string> AlertDelivery::keys() const {
  std::vector<std::string> out;
  for (const auto& c : channels_) out.push_back(c->key);
  return out;
}

AlertDelivery::Stats AlertDelivery::stats(std::size_t i) const {
  const Channel& c = *channels_.at(i);
  return Stats{c.delivered.load(), c.failed.load(), c.retried.load(), c.dropped.load()};
}

// A resend piece being posted has already left the list and is not in the waiting count, so busy
// is what shows it.
bool AlertDelivery::idle() const {
  for (const auto& c : channels_) {
    std::lock_guard lock(c->mutex);
    if (c->busy || c->woken || c->waiting.load() > 0 || c->resendNext < c->resend.size())
      return false;
  }
  return true;
}

void AlertDelivery::problem(Channel& c, const std::string& text) {
  // A store that fails at each poll logs its error once, until the text changes or finish()
  // succeeds and clears it.
  if (text == c.lastProblem) return;
  c.lastProblem = text;
  logLine("Alert delivery to " + c.shown + ": " + text);
}

bool AlertDelivery::sleep(Channel& c, std::chrono::milliseconds wait) {
  std::unique_lock lock(c.mutex);
  // True when the whole wait passed, false when stopping. Wake-ups for new notices do not shorten
  // it, because the predicate looks at stopping_ alone; otherwise each new alert would defeat the
  // growing retry delay.
  return !c.wake.wait_for(lock, wait, [&] { return stopping_.load(); });
}

void AlertDelivery::run(Channel& c) {
  HttpClientOptions clientOptions;
  clientOptions.connectTimeout = options_.exchangeLimit;
  HttpClient client(clientOptions);
  std::unique_lock lock(c.mutex);
  while (true) {
    // The wait also ends after the poll interval without any wake-up, which is how work left over
    // from a store failure gets picked up again.
    c.wake.wait_for(lock, options_.poll, [&] { return stopping_.load() || c.woken; });
    if (stopping_) break;
    // Cleared before the lock is released, so a wake-up during work() makes the next wait return
    // at once. The lock must be open during work(), which takes the same mutex itself.
    c.woken = false;
    c.busy = true;
    lock.unlock();
    work(c, client);
    lock.lock();
    c.busy = false;
  }
  if (const auto left = c.waiting.load(); left > 0)
    logLine("Alert delivery to " + c.shown + ": " + std::to_string(left) +
            " notices not yet delivered stay in the store for the next start");
}

void AlertDelivery::work(Channel& c, HttpClient& client) {
  const bool batches = c.destination.kind == AlertDestination::Kind::alertmanager;
  while (!stopping_ && active_ && outbox_.holdsLease()) {
    // Forgetting the unfinished ids along with the position means that notices still in the store
    // are read afresh after a resume().
    if (c.restart.exchange(false)) {
      c.afterId = 0;
      c.unfinished.clear();
    }
    // Removals that failed earlier come before new reading, so a failing store halts the channel
    // here and no further notices are sent that could not be removed.
    if (!c.unfinished.empty()) {
      finish(c, std::exchange(c.unfinished, {}));
      if (!c.unfinished.empty()) return;  // the store fails: again at the next poll
    }
    auto page = outbox_.notices(c.key, c.afterId, options_.alertmanagerBatch);
    if (!page) return problem(c, "cannot read the notices waiting: " + page.error());
    // Stored notices come before the resend, which gets its turn when the page is empty. False
    // from resend() means nothing is left to do or the thread must stop.
    if (page->empty()) {
      if (!resend(c, client)) return;
      continue;
    }
    {
      // Marked before sending: if the resend list still holds alert 7 as firing while its resolved
      // notice is in this page, repeating it afterwards would open the alert again at the
      // receiver.
      std::lock_guard lock(c.mutex);
      for (const store::NoticeRecord& n : *page) c.superseded.insert(n.alert.id);
    }
    if (batches) {
      if (!deliver(c, client, std::move(*page))) return;
      continue;
    }
    // A webhook takes one notice per request. When deliver() returns false, the rest of the page
    // stays in the store.
    for (store::NoticeRecord& n : *page)
      if (!deliver(c, client, {std::move(n)})) return;
  }
}

Result<void> AlertDelivery::post(Channel& c, HttpClient& client,
                                 const std::vector<AlertNotice>& notices, bool& lasting) {
  lasting = false;
  nodeagent::HttpRequest request;
  request.method = "POST";
  request.url = c.endpoint;
  request.headers.push_back({"Content-Type", "application/json"});
  // The body is made anew for each attempt, so the sending time and the endsAt of firing alerts
  // are current even after long retries.
  const Nanos now = wallNow();
  request.body =
      c.destination.kind == AlertDestination::Kind::alertmanager
          ? alertmanagerBody(notices, now, std::chrono::nanoseconds(firingValidFor_.load()))
          : webhookBody(notices.front(), now);
  HttpLimits limits;
  limits.total = options_.exchangeLimit;
  limits.maxBody = 4096;
  auto answer = client.exchange(request, limits);
  if (!answer) return Error{answer.error()};
  if (answer->status >= 200 && answer->status < 300) return {};
  std::string why = "server returned status: " + answer->statusText;
  if (!answer->body.empty()) why += ": " + quote(shortened(trimSpace(answer->body), 200));
  // Retrying cannot help.
  lasting = answer->status >= 400 && answer->status < 500 && answer->status != 408 &&
            answer->status != 429;
  return Error{std::move(why)};
}

void AlertDelivery::finish(Channel& c, std::vector<std::int64_t> ids) {
  if (ids.empty()) return;
  // The position moves on even if the removal below fails, so the next page does not bring the
  // same notices again; their ids wait in unfinished for another try at removal. The waiting count
  // falls once they are really gone.
  for (const std::int64_t id : ids) c.afterId = std::max(c.afterId, id);
  if (auto r = outbox_.finishNotices(ids); !r) {
    problem(c, "cannot remove delivered notices from the store: " + r.error());
    c.unfinished.insert(c.unfinished.end(), ids.begin(), ids.end());
    return;
  }
  c.waiting.fetch_sub(static_cast<std::int64_t>(ids.size()));
  c.lastProblem.clear();
}

void AlertDelivery::giveUp(Channel& c, const std::vector<store::NoticeRecord>& notices,
                           const std::string& why) {
  if (notices.empty()) return;
  c.failed.fetch_add(notices.size(), std::memory_order_relaxed);
  logLine("Alert delivery (" + std::string(kindName(c.destination.kind)) + ") to " + c.shown +
          ": gave up on " + described(notices) + ": " + why);
  finish(c, idsOf(notices));
}

// True when each notice of the batch was delivered or given up, so the caller may go on; false
// when stopping or without the lease, with the remainder still in the store.
bool AlertDelivery::deliver(Channel& c, HttpClient& client,
                            std::vector<store::NoticeRecord> batch) {
  auto retryTime = [](const std::vector<store::NoticeRecord>& n) {
    // Taken from the notice's own times, since the configured retry time may have changed after it
    // was made.
    return formatDuration(n.front().giveUpAt - n.front().createdAt);
  };
  auto wait = options_.firstRetry;
  const std::string_view kind = kindName(c.destination.kind);
  {
    // Notices that sat in the store too long, for instance while the process was down, are given
    // up before any attempt.
    auto expired = takeExpired(batch, wallNow());
    if (!expired.empty())
      giveUp(c, expired,
             "its retry time of " + retryTime(expired) + " ran out before it could be delivered");
  }
  for (int attempt = 1; !batch.empty(); ++attempt) {
    // Checked before each attempt, as the lease may be lost during a long wait.
    if (stopping_ || !outbox_.holdsLease()) return false;
    std::vector<AlertNotice> notices;
    for (const store::NoticeRecord& n : batch)
      notices.push_back(AlertNotice{n.alert, n.alertName, n.severity});
    bool lasting = false;
    auto sent = post(c, client, notices, lasting);
    if (sent) {
      c.delivered.fetch_add(batch.size(), std::memory_order_relaxed);
      if (attempt > 1)
        logLine("Alert delivery to " + c.shown + " works again (attempt " +
                std::to_string(attempt) + ")");
      finish(c, idsOf(batch));
      return true;
    }
    const std::string failed =
        "Alert delivery (" + std::string(kind) + ") to " + c.shown + " failed: " + sent.error();
    if (lasting) {
      c.failed.fetch_add(batch.size(), std::memory_order_relaxed);
      logLine(failed + "; gave up on " + described(batch) + ": refused for good");
      finish(c, idsOf(batch));
      return true;
    }
    // What would be past its retry time at the next attempt goes now.
    auto expired = takeExpired(batch, wallNow() + std::chrono::nanoseconds(wait).count());
    // With a wait of 4 s, a notice with 3 s left is given up now, while others in the same batch
    // are tried again.
    if (!expired.empty()) {
      c.failed.fetch_add(expired.size(), std::memory_order_relaxed);
      logLine(failed + "; gave up on " + described(expired) + " after " + std::to_string(attempt) +
              (attempt == 1 ? " attempt" : " attempts") + ": its retry time of " +
              retryTime(expired) + " ran out");
      finish(c, idsOf(expired));
      if (batch.empty()) return true;
    }
    // Counts exchanges, whereas delivered and failed count notices. The log gets attempts 1, 10,
    // 20 and so on, to keep a long outage readable.
    c.retried.fetch_add(1, std::memory_order_relaxed);
    if (attempt == 1 || attempt % 10 == 0)
      logLine(failed + "; retrying in " + formatDuration(std::chrono::nanoseconds(wait).count()));
    if (!sleep(c, wait)) return false;
    // The delay doubles up to its cap: from 1 s with a cap of 10 s, the waits are 1, 2, 4, 8, 10
    // and 10 s.
    wait = std::min(wait * 2, options_.longestRetry);
  }
  return true;
}

bool AlertDelivery::resend(Channel& c, HttpClient& client) {
  std::vector<AlertNotice> piece;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(c.mutex);
    // Skipped alerts do not count towards the batch size, so a piece is filled from further down
    // the list. The alerts are moved out, which is why a failed piece is retried from the local
    // copy below.
    while (c.resendNext < c.resend.size() && piece.size() < options_.alertmanagerBatch) {
      AlertNotice& n = c.resend[c.resendNext++];
      if (!c.superseded.contains(n.alert.id)) piece.push_back(std::move(n));
    }
    if (c.resendNext >= c.resend.size()) {
      c.resend.clear();
      c.resendNext = 0;
    }
    generation = c.resendGeneration;
    if (piece.empty()) return false;
  }
  auto wait = options_.firstRetry;
  for (int attempt = 1;; ++attempt) {
    if (stopping_ || !outbox_.holdsLease()) return false;
    bool lasting = false;
    auto sent = post(c, client, piece, lasting);
    if (sent) {
      c.delivered.fetch_add(piece.size(), std::memory_order_relaxed);
      return true;
    }
    const std::string failed = "Alert delivery (alertmanager) to " + c.shown +
                               " failed: " + sent.error() + "; resending " +
                               std::to_string(piece.size()) + " firing alerts";
    // True lets work() go on to the next piece. The failed counter is left alone, because no
    // stored notice was lost.
    if (lasting) {
      logLine(failed + ": refused for good");
      return true;
    }
    c.retried.fetch_add(1, std::memory_order_relaxed);
    if (attempt == 1 || attempt % 10 == 0)
      logLine(failed + " again in " + formatDuration(std::chrono::nanoseconds(wait).count()));
    if (!sleep(c, wait)) return false;
    {
      std::lock_guard lock(c.mutex);
      // These retries have no deadline of their own; they go on until a newer list arrives, the
      // receiver refuses for good, the lease is lost or the thread stops.
      if (c.resendGeneration != generation) return true;  // a newer resend replaces this one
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
    // The delivered figure includes alerts repeated by resend(), so it can exceed the number of
    // notices stored.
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
  for (const auto& c : channels_) {
    out += "nodeagent_collector_alert_retries_total{destination=\"";
    appendPrometheusLabelValue(out, c->shown);
    out += "\"} ";
    out += std::to_string(c->retried.load());
    out += '\n';
  }
}

}  // namespace nodeagent::collector
