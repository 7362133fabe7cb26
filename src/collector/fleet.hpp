#pragma once
// The fleet in memory: each node's latest stored report and what the fleet view derives from it
// (stale or current, height lag within its group, addresses seen). The fleet view and /metrics
// are written from here, never from the database.
//
// Threads: updates come from the store's writer (one report at a time, after its batch
// committed); documents are written by any number of serving threads at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/report_store.hpp"
#include "types/node_status.hpp"

namespace nodeagent::collector {

using store::Nanos;

struct FleetOptions {
  Nanos staleAfter = 30 * store::kNanosPerSecond;
  std::string groupBy;  // empty: one group; else a regular expression (checked by the caller)
  std::size_t maxNodes = 100000;
};

// A height that stood still for two stale periods is not moving: long enough that a slow block
// or a late report doesn't flag it, short enough to see a stuck node within a minute (default).
inline constexpr Nanos kStalledFactor = 2;

// A document written a piece at a time: each call appends the next piece to OUT and returns
// whether more follows.
using DocumentPieces = std::function<bool(std::string& out)>;

// The size of a piece: a millisecond or so of a serving thread's time, so that its other
// connections wait little, and few enough pieces that a large document is not held up by
// queueing behind them once per piece (64 KiB pieces made the fleet view of 10,000 nodes slower
// under load).
inline constexpr std::size_t kDocumentPiece = 1024 * 1024;

class Fleet {
 public:
  explicit Fleet(FleetOptions options);

  // The store's latest state of every node, at start.
  void load(std::vector<store::NodeState> states);

  // The store's latest state again at NOW, when other collectors write to the same store:
  // takes each node whose stored report is newer than the one in memory (or replaced one
  // stamped ahead of NOW), and nodes not yet known while there is room. Returns how many nodes
  // changed.
  std::size_t merge(std::vector<store::NodeState> states, Nanos now);

  // Whether a report of NODE_ID is welcome: a known node, or room for one more.
  bool admits(std::string_view nodeId) const;

  // A stored report.
  void update(NodeStatus status, Nanos receivedAt);

  // Forgets nodes whose latest report arrived before BEFORE; returns how many.
  std::size_t prune(Nanos before);

  std::size_t size() const;

  // Arrival of NODE_ID's latest stored report, when the node is known.
  std::optional<Nanos> latestArrival(std::string_view nodeId) const;

  // GET /api/nodes: the whole fleet as one JSON object, nodes in byte order of their node_id.
  // Megabytes at 10,000 nodes, so it is written a piece at a time while it is sent: the fleet is
  // taken at this call (a pointer per node), each call of the result appends the next
  // PIECE_BYTES or so and returns false after the last piece.
  DocumentPieces nodesJson(Nanos now, std::size_t pieceBytes = kDocumentPiece) const;

  // One node as GET /api/nodes shows it, under "node"; false when the fleet has no such node.
  bool appendNodeJson(std::string& out, std::string_view nodeId, Nanos now) const;

  // The per-node gauges of /metrics in the Prometheus text format, in pieces as nodesJson.
  DocumentPieces prometheus(Nanos now, std::size_t pieceBytes = kDocumentPiece) const;

 private:
  struct SeenAddress {
    std::string address;
    Nanos lastSeen = 0;
  };
  struct Node {
    NodeStatus status;
    Nanos receivedAt = 0;
    Nanos firstSeen = 0;
    Nanos heightChangedAt = 0;
    std::optional<std::int64_t> height;
    std::size_t group = 0;
    std::vector<SeenAddress> addresses;  // most recent first, a few at most
  };
  // A node's entry is never changed while a document being written may still read it: an update
  // then replaces it (copy on write), so that taking the fleet for a document costs a pointer per
  // node and documents are written outside the lock.
  using Nodes = std::map<std::string, std::shared_ptr<const Node>, std::less<>>;

  // NODE's entry, writable: with mutex_ held for writing.
  static Node& writable(std::shared_ptr<const Node>& node);
  std::size_t groupOf(const std::string& nodeId);  // with mutex_ held for writing
  static void noteAddress(Node& node, const std::string& address, Nanos at);
  static bool duplicated(const Node& node, Nanos now, Nanos staleAfter);
  // "stale", "fetch_error", "stalled" or "current": the first that holds, worst first.
  static std::string_view stateOf(const Node& node, Nanos now, Nanos staleAfter);
  // One node's object of the fleet view; MAX is its group's highest height.
  static void appendNode(std::string& out, const Node& node, std::string_view group,
                         const std::optional<std::int64_t>& max, std::string_view state, Nanos now,
                         Nanos staleAfter);
  // The highest numeric height among the current nodes of each group.
  std::vector<std::optional<std::int64_t>> groupMaxima(Nanos now) const;

  // The fleet at one moment, for writing a document outside the lock.
  struct Snapshot {
    std::vector<std::shared_ptr<const Node>> nodes;  // in byte order of their node_id
    std::vector<std::string> groupNames;
    std::vector<std::optional<std::int64_t>> maxima;
  };
  Snapshot snapshot(Nanos now) const;

  const FleetOptions options_;
  std::optional<std::regex> groupBy_;

  mutable std::shared_mutex mutex_;
  Nodes nodes_;
  std::vector<std::string> groupNames_;
  std::unordered_map<std::string, std::size_t> groupIndex_;
};

// NANOS since the epoch as a UTC time.
Time timeOfNanos(Nanos nanos);

// This host's clock: nanoseconds since the epoch. What is compared with stored times follows
// the store's clock (store::StoreClock) instead.
Nanos wallNow();

// T as an RFC 3339 time in quotes, or null when there is none.
void appendTimeOrNull(std::string& out, std::optional<Nanos> t);

// Label value escaping of the Prometheus text format: backslash, double quote, line feed.
void appendPrometheusLabelValue(std::string& out, std::string_view value);

}  // namespace nodeagent::collector
