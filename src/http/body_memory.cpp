/*
 * Charges request bodies against two totals, one for all clients and one per client address.
 * reserve either adds the bytes to both under one lock and returns nothing, or adds to neither and
 * returns a 503. Each reserve that succeeds needs a release with the same client and byte count,
 * or that room stays taken.
 */
#include "http/body_memory.hpp"

#include <algorithm>

namespace nodeagent::collector {
namespace {

// Rounds down: 1.5 MiB reads as 1 MiB.
std::string mebibytes(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

BodyMemory::BodyMemory(const ServerOptions& options, ServerCounters& counters,
                       LogThrottle& throttle)
    : options_(options), counters_(counters), throttle_(throttle) {}

std::optional<HttpResponse> BodyMemory::reserve(const std::string& client, std::size_t bytes) {
  // Room for the largest body and then some: an agent's small report is not refused while a
  // large body of its address is being read.
  const std::size_t share = std::max(options_.maxBodiesPerClient, 2 * options_.maxBody);
  std::optional<Limit> limit;
  {
    std::lock_guard lock(mutex_);
    std::size_t& held = perClient_[client];
    // The client's own share is tested first, so a client over both bounds is refused for its
    // share. With a share of 16 MiB and 12 held, a body of 8 is refused and one of 4 fits.
    if (held + bytes > share)
      limit = Limit::BodiesPerClient;
    else if (inFlight_ + bytes > options_.maxBodiesInFlight)
      limit = Limit::Bodies;
    if (!limit) {
      held += bytes;
      inFlight_ += bytes;
    } else if (held == 0) {
      // The lookup above created an entry for a new client; dropping it keeps refused addresses
      // from piling up in the map.
      perClient_.erase(client);
    }
  }
  // From here on the lock is released, so counting and logging a refusal doesn't hold up other
  // threads' bodies.
  if (!limit) return std::nullopt;
  HttpResponse r;
  r.status = 503;
  r.headers.emplace_back("Retry-After", "5");
  if (*limit == Limit::BodiesPerClient) {
    counters_.refused(ServerCounters::Refusal::BodiesPerAddress);
    throttle_.note(*limit, "Request refused: " + mebibytes(share) +
                               " of request bodies in flight from " + client + " (its share)");
    r.body = "too many request bodies in flight from this address, try again later\n";
  } else {
    counters_.refused(ServerCounters::Refusal::BodiesInFlight);
    throttle_.note(*limit, "Request refused: " + mebibytes(options_.maxBodiesInFlight) +
                               " of request bodies in flight");
    r.body = "too many request bodies in flight, try again later\n";
  }
  return r;
}

void BodyMemory::release(const std::string& client, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // The sizes are unsigned: without the clamp, giving back more than is held would wrap to a huge
  // total.
  inFlight_ -= std::min(bytes, inFlight_);
  const auto it = perClient_.find(client);
  if (it == perClient_.end()) return;
  it->second -= std::min(bytes, it->second);
  if (it->second == 0) perClient_.erase(it);
}

}  // namespace nodeagent::collector
