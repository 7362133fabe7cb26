#pragma once
// When a node is stale: the one test the fleet view, /metrics and the alert rules share.

#include "store/report_store.hpp"

namespace nodeagent::collector {

// Whether a node whose latest report arrived at RECEIVED_AT is stale at NOW: no report within
// STALE_AFTER, or the report stamped more than STALE_AFTER ahead of NOW, by a clock that has
// since been set back, which tells nothing of when it came. (Either way no silent node stays
// current for longer than twice STALE_AFTER, whatever its last stamp.)
inline bool isStale(store::Nanos receivedAt, store::Nanos now, store::Nanos staleAfter) {
  const __int128 since = static_cast<__int128>(now) - receivedAt;
  return since > staleAfter || -since > staleAfter;
}

// Whether that report was stamped more than STALE_AFTER ahead of NOW.
inline bool stampedAhead(store::Nanos receivedAt, store::Nanos now, store::Nanos staleAfter) {
  return static_cast<__int128>(receivedAt) - now > staleAfter;
}

}  // namespace nodeagent::collector
