/*
 * Counts what happens to reports and requests and writes the totals as Prometheus text. The
 * counting methods each add to relaxed atomics, so threads never wait for each other, but a scrape
 * is no snapshot: figures read one after another may differ by updates made in between. Some
 * reasons are counted by the HTTP server instead, and rejections and refusals choose the right
 * source for appendPrometheus.
 */
#include "collector/counters.hpp"

#include <algorithm>

#include "types/json_writer.hpp"

namespace nodeagent::collector {

// These strings are label values in /metrics, so changing one ends its time series and starts
// another. The switch has no default, which lets a compiler warn about a new reason without a
// label.
std::string_view rejectionLabel(Rejection reason) {
  switch (reason) {
    case Rejection::MalformedJson: return "malformed_json";
    case Rejection::MissingMember: return "missing_member";
    case Rejection::WrongType: return "wrong_type";
    case Rejection::OverLimit: return "over_limit";
    case Rejection::BodyTooLarge: return "body_too_large";
    case Rejection::Unauthorized: return "unauthorized";
    case Rejection::QueueFull: return "queue_full";
    case Rejection::StoreUnavailable: return "store_unavailable";
    case Rejection::TooManyNodes: return "too_many_nodes";
    case Rejection::NodeTooLarge: return "node_too_large";
    case Rejection::TooManyDiskPaths: return "too_many_disk_paths";
    case Rejection::FleetFull: return "fleet_full";
    // Count is the array size, not a reason, and falls through to "unknown".
    case Rejection::Count: break;
  }
  return "unknown";
}

// Works as rejectionLabel does; a reason that exists in both enums has the same text in both.
std::string_view refusalLabel(Refusal reason) {
  switch (reason) {
    case Refusal::Unauthorized: return "unauthorized";
    case Refusal::CrossSite: return "cross_site";
    case Refusal::UnknownHost: return "unknown_host";
    case Refusal::PasswordBackoff: return "password_backoff";
    case Refusal::PasswordChecksPerAddress: return "password_checks_per_address";
    case Refusal::PasswordChecksBusy: return "password_checks_busy";
    case Refusal::PasswordCheckLate: return "password_check_late";
    case Refusal::BodiesInFlight: return "bodies_in_flight";
    case Refusal::BodiesPerAddress: return "bodies_per_address";
    case Refusal::ConnectionSlots: return "connection_slots";
    case Refusal::ConnectionSlotsPerAddress: return "connection_slots_per_address";
    case Refusal::StoreQueueFull: return "store_queue_full";
    case Refusal::StoreUnavailable: return "store_unavailable";
    case Refusal::QueriesBusy: return "queries_busy";
    case Refusal::FleetFull: return "fleet_full";
    case Refusal::NodeTooLarge: return "node_too_large";
    case Refusal::TooManyDiskPaths: return "too_many_disk_paths";
    case Refusal::HistoryBytesHeld: return "history_bytes_held";
    case Refusal::Count: break;
  }
  return "unknown";
}

// Adds the report to the total, to at most one bucket and to the sum. 3 ms is 0.003 s, above
// 0.0025 and within 0.005, so the third bucket gets it. A time above 10 s enters no bucket and
// shows up only in the total and the sum.
void Counters::accepted(std::chrono::nanoseconds commitTime) {
  accepted_.fetch_add(1, std::memory_order_relaxed);
  const double seconds = static_cast<double>(commitTime.count()) / 1e9;
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    // The bound is inclusive, as Prometheus defines "le": exactly 0.005 s belongs to the 0.005
    // bucket.
    if (seconds <= kBuckets[i]) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      // Stopping at the first match keeps the buckets separate; appendPrometheus adds them up, so
      // filling the larger ones too would count a report repeatedly.
      break;
    }
  }
  // A negative time counts as 0, since the cast to unsigned would otherwise turn it into an
  // enormous sum.
  commitNanosSum_.fetch_add(
      static_cast<std::uint64_t>(std::max<std::int64_t>(commitTime.count(), 0)),
      std::memory_order_relaxed);
}

// The reason indexes the array and must not be Count, which lies one past its end. BodyTooLarge
// counted here would not be shown, because rejections reads that figure from the server.
void Counters::rejected(Rejection reason) {
  rejected_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Counters::rejections(Rejection reason) const {
  if (reason == Rejection::BodyTooLarge) return server_.bodiesTooLarge();
  return rejected_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
}

// The four reasons listed are the server's own; their slots in refusals_ are not read, so
// refusedRequest with one of them would have no visible effect.
std::uint64_t Counters::refusals(Refusal reason) const {
  using Server = ServerCounters::Refusal;
  switch (reason) {
    case Refusal::BodiesInFlight: return server_.refusals(Server::BodiesInFlight);
    case Refusal::BodiesPerAddress: return server_.refusals(Server::BodiesPerAddress);
    case Refusal::ConnectionSlots: return server_.refusals(Server::ConnectionSlots);
    case Refusal::ConnectionSlotsPerAddress:
      return server_.refusals(Server::ConnectionSlotsPerAddress);
    default: return refusals_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
  }
}

// Appends to out without clearing it, so the caller can put other metrics before or after.
void Counters::appendPrometheus(std::string& out) const {
  // Read once and before the buckets, so that the histogram's total below is built from the same
  // number as this counter.
  const std::uint64_t accepted = accepted_.load(std::memory_order_relaxed);
  out +=
      "# HELP nodeagent_collector_reports_accepted_total Reports stored and acknowledged.\n"
      "# TYPE nodeagent_collector_reports_accepted_total counter\n"
      "nodeagent_collector_reports_accepted_total ";
  appendJsonUint(out, accepted);
  out +=
      "\n# HELP nodeagent_collector_reports_rejected_total Reports refused, by reason.\n"
      "# TYPE nodeagent_collector_reports_rejected_total counter\n";
  // Every reason gets a line even at zero, so its series exists before the first rejection.
  for (std::size_t i = 0; i < rejected_.size(); ++i) {
    out += "nodeagent_collector_reports_rejected_total{reason=\"";
    out += rejectionLabel(static_cast<Rejection>(i));
    out += "\"} ";
    appendJsonUint(out, rejections(static_cast<Rejection>(i)));
    out += '\n';
  }
  // No leading newline here: the loop above has ended its last line, whereas a block after a
  // single value must end that line first.
  out +=
      "# HELP nodeagent_collector_store_commit_seconds Time from a report's arrival in the "
      "store's queue to its batch's commit, per acknowledged report.\n"
      "# TYPE nodeagent_collector_store_commit_seconds histogram\n";
  // Counted in one pass each; a scrape racing an update may see the count one off the buckets.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    // Prometheus buckets include all smaller ones: stored counts 2, 0, 3 are written as 2, 2, 5.
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    out += "nodeagent_collector_store_commit_seconds_bucket{le=\"";
    (void)appendJsonFloat(out, kBuckets[i]);
    out += "\"} ";
    appendJsonUint(out, cumulative);
    out += '\n';
  }
  out += "nodeagent_collector_store_commit_seconds_bucket{le=\"+Inf\"} ";
  // Reports slower than 10 s are only in accepted: with 10 accepted and 9 in buckets this writes
  // 10. If 2 more arrive after accepted was read as 10, the buckets may reach 12, and the maximum
  // keeps +Inf from falling below the last bucket.
  appendJsonUint(out, std::max(accepted, cumulative));
  out += "\nnodeagent_collector_store_commit_seconds_sum ";
  (void)appendJsonFloat(out,
                        static_cast<double>(commitNanosSum_.load(std::memory_order_relaxed)) / 1e9);
  out += "\nnodeagent_collector_store_commit_seconds_count ";
  // The same expression over the same local values, because a histogram's count must equal its
  // +Inf bucket.
  appendJsonUint(out, std::max(accepted, cumulative));
  out +=
      "\n# HELP nodeagent_collector_open_connections Client connections open now.\n"
      "# TYPE nodeagent_collector_open_connections gauge\n"
      "nodeagent_collector_open_connections ";
  const std::int64_t open = server_.openConnections();
  // The gauge is signed, so a value below zero is shown as 0 and does not wrap to a huge number.
  appendJsonUint(out, static_cast<std::uint64_t>(std::max<std::int64_t>(open, 0)));
  out +=
      "\n# HELP nodeagent_collector_connections_total Client connections served since the "
      "start.\n"
      "# TYPE nodeagent_collector_connections_total counter\n"
      "nodeagent_collector_connections_total ";
  appendJsonUint(out, server_.connectionsOpened());
  out +=
      "\n# HELP nodeagent_collector_connections_refused_total Connections closed at once "
      "because -max-connections were open.\n"
      "# TYPE nodeagent_collector_connections_refused_total counter\n"
      "nodeagent_collector_connections_refused_total ";
  appendJsonUint(out, server_.connectionsRefused());
  out +=
      "\n# HELP nodeagent_collector_requests_refused_total Requests and connections refused "
      "before they were served, by reason (any path).\n"
      "# TYPE nodeagent_collector_requests_refused_total counter\n";
  // The array index is the enum value, so label and figure stay paired when reasons are added
  // before Count.
  for (std::size_t i = 0; i < refusals_.size(); ++i) {
    out += "nodeagent_collector_requests_refused_total{reason=\"";
    out += refusalLabel(static_cast<Refusal>(i));
    out += "\"} ";
    appendJsonUint(out, refusals(static_cast<Refusal>(i)));
    out += '\n';
  }
  out +=
      "# HELP nodeagent_collector_idle_connections_closed_total Idle connections closed to make "
      "room for new ones.\n"
      "# TYPE nodeagent_collector_idle_connections_closed_total counter\n"
      "nodeagent_collector_idle_connections_closed_total ";
  appendJsonUint(out, server_.idleConnectionsClosed());
  out +=
      "\n# HELP nodeagent_collector_answers_dropped_total Answers given up because their client "
      "did not take them within -write-timeout.\n"
      "# TYPE nodeagent_collector_answers_dropped_total counter\n"
      "nodeagent_collector_answers_dropped_total ";
  appendJsonUint(out, server_.answersDropped());
  out +=
      "\n# HELP nodeagent_collector_answer_bytes Bytes of answers made and not yet taken by their "
      "clients.\n"
      "# TYPE nodeagent_collector_answer_bytes gauge\n"
      "nodeagent_collector_answer_bytes ";
  appendJsonUint(out,
                 static_cast<std::uint64_t>(std::max<std::int64_t>(server_.answerBytesHeld(), 0)));
  // Ends the last sample, as the text format requires a newline after the final line.
  out += '\n';
}

}  // namespace nodeagent::collector
