/*
 * Holds what resources share: a log gate that speaks only when the store's state flips, a byte
 * budget for unsent answers, and the plain-text answer.
 */
#include "collector/resource.hpp"

#include "collector/history.hpp"
#include "types/log.hpp"

namespace nodeagent::collector {

void StoreHealth::failed(const std::string& text) {
  // exchange returns the old flag, so of several threads failing together only the one that flips
  // it logs.
  if (!failing_.exchange(true)) logLine("Store cannot write: " + text);
}

void StoreHealth::works() {
  if (failing_.exchange(false)) logLine("Store writes again");
}

std::shared_ptr<void> HeldBytes::hold(std::size_t bytes) {
  std::size_t held = held_.load();
  do {
    // One answer at a time always fits: it is at most about twice the cap of one answer.
    if (held > 0 && held + bytes > cap_) return nullptr;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  // The pointer owns no memory: its deleter gives the bytes back when the last copy goes, so this
  // object must outlive every holder.
  return std::shared_ptr<void>(this, [this, bytes](void*) { held_ -= bytes; });
}

Services::Services(const CollectorConfig& config, store::ReportStore& store,
                   store::GroupCommit& writer, Fleet& fleet, Counters& counters, WorkQueue& work,
                   WorkQueue& history, const store::StoreClock& clock)
    : config(config),
      store(store),
      writer(writer),
      fleet(fleet),
      counters(counters),
      work(work),
      history(history),
      clock(clock),
      limits(),
      historyHeld(kHistoryBytesHeld) {}

HttpResponse text(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace nodeagent::collector
