#pragma once
// The fleet in memory: each node's latest stored report and what the fleet view derives from it
// (stale or current, height lag within its group, addresses seen). The fleet view and /metrics
// are written from here, never from the database. What each node and the whole view may cost
// is budgeted here too: reports are admitted before they are stored.
//
// Threads: admissions come from serving threads, updates from the store's writer (one report
// at a time, after its batch committed); documents are written by any number of serving
// threads at once.
//
// The view, its admissions and budgets are in fleet.cpp; the documents written from it
// (nodesJson, appendNodeJson, prometheus) in fleet_documents.cpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "fleet/fleet_query.hpp"
#include "foresight/group_heads.hpp"
#include "foresight/node_foresight.hpp"
#include "store/report_store.hpp"
#include "types/node_status.hpp"

namespace nodeagent::collector {

using store::Nanos;

// What one node may cost the fleet view: its memory here, and its share of GET /api/nodes and of
// /metrics, whichever is largest. A real agent's texts take at most 12.5 KiB of it (a height of
// 8212 bytes, a public address of 4099); the rest is room for its disk paths.
inline constexpr std::size_t kMaxNodeBytes = 64 * 1024;

// What the whole fleet view may cost, by the same measure: 100,000 nodes of 5 KiB, or 8,192
// nodes at their budget, whose documents are still written within the default write limit.
inline constexpr std::size_t kDefaultFleetBytes = std::size_t{512} << 20;

// Distinct disk paths a node may report within a day: twice the 64 of one report, so that an
// operator can replace a full list once a day, while a node can't make a history of thousands
// of disk series.
inline constexpr std::size_t kMaxDiskPaths = 128;
inline constexpr Nanos kDiskPathWindow = 24 * 3600 * store::kNanosPerSecond;

struct FleetOptions {
  Nanos staleAfter = 30 * store::kNanosPerSecond;
  std::string groupBy;  // empty: one group; else a regular expression (checked by the caller)
  std::size_t maxNodes = 100000;
  std::size_t maxBytes = kDefaultFleetBytes;
  std::size_t maxNodeBytes = kMaxNodeBytes;
  std::size_t maxDiskPaths = kMaxDiskPaths;
  Nanos diskPathWindow = kDiskPathWindow;
  // The estimates' settings: the alert rules' disk_filling window, height_regressed blocks and
  // for.
  foresight::ForesightSettings foresight;
  Nanos orderMaxAge = kFleetOrderMaxAge;  // 0: a new order for every query (tests)
};

// Each node's availability over the last 24 h and 7 d, as the last look at the store found it
// (foresight::SlidingAvailability); a node it did not see has none.
struct AvailabilityShares {
  struct Shares {
    std::optional<double> day, week;
  };
  // The nodes' shares in byte order of their node_id, as the documents walk the fleet: 64 bytes
  // a node in one block, where a hash map took a hundred in one allocation each, and its lookups
  // over every node were a tenth of the time of writing GET /api/nodes.
  class ByNode {
   public:
    using value_type = std::pair<std::string, Shares>;
    using const_iterator = std::vector<value_type>::const_iterator;
    ByNode() = default;
    explicit ByNode(std::vector<value_type> shares);  // in any order, each node once

    // NODE's shares, made empty when it has none.
    Shares& operator[](std::string_view node);
    const_iterator find(std::string_view node) const;
    // As find, for nodes asked in byte order: CURSOR (0 at first) is where the last one was
    // looked for, so that each is found a step or two on.
    const Shares* find(std::string_view node, std::size_t& cursor) const;
    const_iterator end() const { return shares_.end(); }
    std::size_t size() const { return shares_.size(); }

   private:
    std::vector<value_type> shares_;
  };
  ByNode nodes;
};

// What the alert rules judge of a node's estimates at one moment.
struct ForesightFacts {
  // Disks whose free bytes reach zero on their fitted line: path and the time left (0 once
  // the line reached zero), in the report's order.
  std::vector<std::pair<std::string, Nanos>> disksFullIn;
  std::optional<foresight::HeightDrop> drop;  // a drop standing now
  std::optional<Nanos> clockOffset;
  std::optional<double> heightRate;  // blocks a minute
  bool gaining = false;              // behind its group's head and moving faster than it
};

// Why a report is not taken into the fleet, as the answer says it.
struct FleetRefusal {
  enum class Kind { NodeTooLarge, TooManyDiskPaths, TooManyNodes, FleetFull } kind;
  unsigned status = 503;         // 413, 429 or 503
  std::string text;              // the answer's line
  std::optional<Nanos> retryIn;  // when known, how long until the same report would be taken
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

  // The store's latest state of every node, at start, as far as the budgets allow; returns how
  // many nodes were left out.
  std::size_t load(std::vector<store::NodeState> states);

  // The store's latest state again at NOW, when other collectors write to the same store:
  // takes each node whose stored report is newer than the one in memory (or replaced one
  // stamped ahead of NOW), and nodes not yet known, while the budgets allow. Returns how many
  // nodes changed.
  std::size_t merge(std::vector<store::NodeState> states, Nanos now);

  // A report's place in the fleet view, taken before the report is stored: a known node, or one
  // of -max-nodes for a new one, and its bytes within the fleet's budget. Given back when it is
  // dropped without being used (the report was not stored), so that every count stays exact
  // however many reports are in flight at once.
  class Admission {
   public:
    Admission() = default;
    Admission(Admission&& other) noexcept;
    Admission& operator=(Admission&& other) noexcept;
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission();

   private:
    friend class Fleet;
    void giveBack();
    Fleet* fleet_ = nullptr;
    std::string nodeId_;
  };

  // Takes a report of STATUS arriving at NOW into the view's budgets, or says why not. The disk
  // paths of an admitted report count against its node's paths from now on, stored or not.
  std::variant<Admission, FleetRefusal> admit(const NodeStatus& status, Nanos now);

  // A stored report, admitted before.
  void update(NodeStatus status, Nanos receivedAt, Admission admission);

  // A stored report that was not admitted (tests and benchmarks fill a fleet this way): no
  // budget is checked, its cost is counted all the same.
  void update(NodeStatus status, Nanos receivedAt);

  // Forgets nodes whose latest report arrived before BEFORE; returns how many.
  std::size_t prune(Nanos before);

  // NODE_ID forgotten by the store at AT (store::ReportStore::forget, here or on another
  // collector): it leaves the view unless a report arrived after AT, and a report that arrived
  // at AT or before (one in flight while it was forgotten) is not shown. True when it left.
  bool forget(const std::string& nodeId, Nanos at);

  // The estimates of a node started again from the store's history of it (its points in time
  // order: roll-ups, then raw reports), then its latest report: what a collector that starts
  // knows of the time before it. False when the fleet has no such node.
  bool prime(std::string_view nodeId, const store::History& history);

  // Availability as the last look at the store found it, shown from the next document on.
  void setAvailability(std::shared_ptr<const AvailabilityShares> shares);

  // Every current node's estimates at NOW, for the alert rules: EACH called with a node's id
  // and its estimates, under the fleet's lock (EACH must not call the fleet), so that the rules
  // read them in place rather than from a copy of the whole fleet's every round.
  using ForesightVisitor = std::function<void(const std::string& nodeId, ForesightFacts&& facts)>;
  void forEachForesight(Nanos now, const ForesightVisitor& each) const;
  // The same, gathered by node id.
  std::unordered_map<std::string, ForesightFacts> foresight(Nanos now) const;

  // Nodes in the view; their cost by the budgets' measure.
  std::size_t size() const;
  std::size_t bytes() const;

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

  // GET /api/fleet: the rows of QUERY's page (each as GET /api/nodes shows the node), how many
  // nodes match, and the fleet's totals, from an order of the fleet no older than
  // orderMaxAge at NOW, shared by every query of its column (fleet_order.cpp).
  void appendQueryJson(std::string& out, const FleetQuery& query, Nanos now) const;
  // The columns a query may sort by: the fleet page's, and kWorstFirst.
  static std::span<const std::string_view> sortColumns();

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
    std::optional<std::uint64_t> height;
    std::size_t group = 0;
    std::vector<SeenAddress> addresses;  // most recent first, a few at most
    // The estimates as of the latest report, and its lag behind its group's live head then:
    // what a node that goes silent keeps showing.
    foresight::ForesightFigures foresight;
    std::optional<std::int64_t> lagAtReport;
  };
  // A disk path by its hash (a collision only lets one more path in) and its last report.
  struct PathSeen {
    std::uint64_t hash = 0;
    Nanos lastSeen = 0;
  };
  // A node_id known to the view. Its node is never changed once published: an update makes a
  // new one and swaps the pointer, so that taking the fleet for a document costs a pointer per
  // node, documents are written outside the lock, and no reader shares memory with the writer.
  // The rest is the bookkeeping of admissions, read and written under the lock alone.
  struct Entry {
    std::shared_ptr<const Node> node;  // null until the node's first report is stored
    std::size_t cost = 0;              // the node's cost; 0 without one
    // Held against the fleet's budget: the node's cost, or while reports are in flight the
    // largest of it and theirs.
    std::size_t charged = 0;
    std::size_t inFlight = 0;            // admissions neither used nor given back
    std::vector<PathSeen> paths;         // distinct disk paths within the window
    foresight::NodeForesight foresight;  // followed report by report
  };
  using Entries = std::map<std::string, Entry, std::less<>>;

  std::size_t groupOf(const std::string& nodeId);  // with mutex_ held for writing
  // The node STATUS makes of OLD (none for a new node): a new one, OLD is left as it is.
  std::shared_ptr<Node> nextNode(const Node* old, NodeStatus status, Nanos receivedAt,
                                 const std::string& nodeId);
  // With mutex_ held for writing: NODE's estimates once its latest report is the one of
  // RECEIVED_AT, followed in ENTRY (TAKEN: the report just taken into them).
  void foretell(Entry& entry, Node& node, const std::string& nodeId, bool taken);
  // The cost of a node showing STATUS, with ADDRESSES and PATHS kept.
  static std::size_t costOf(const NodeStatus& status, std::size_t addresses, std::size_t paths);
  // With mutex_ held for writing: counts the paths of STATUS as reported at AT.
  void notePaths(Entry& entry, const NodeStatus& status, Nanos at) const;
  // Publishes NODE in ENTRY and settles the charge once no report of it is in flight.
  void publish(Entry& entry, std::shared_ptr<const Node> node, std::size_t paths);
  // With mutex_ held for writing: a stored report, ADMITTED or not.
  void publishReport(NodeStatus status, Nanos receivedAt, bool admitted);
  void settle(Entry& entry);
  // A stored state taken without admission (load, merge) when the budgets allow.
  // NOW: the store's time when merging (a latest stamped ahead of it gives way); none at load.
  bool takeStored(store::NodeState& state, std::optional<Nanos> now = std::nullopt);
  void giveBack(const std::string& nodeId);
  static void noteAddress(Node& node, const std::string& address, Nanos at);
  static bool duplicated(const Node& node, Nanos now, Nanos staleAfter);
  // "stale", "fetch_error", "stalled" or "current": the first that holds, worst first.
  static std::string_view stateOf(const Node& node, Nanos now, Nanos staleAfter);
  // One node's object of the fleet view; MAX is its group's highest height.
  // What one node's object of the fleet view is written from besides the node.
  struct GroupHead {
    std::optional<std::uint64_t> max;  // the highest numeric height of its current nodes
    std::optional<double> rate;        // that node's height rate
  };
  struct NodeContext {
    std::string_view group;
    GroupHead head;
    const AvailabilityShares::Shares* availability = nullptr;
    std::string_view state;
    Nanos now = 0;
    Nanos staleAfter = 0;
    Nanos dropHold = 0;
  };
  static void appendNode(std::string& out, const Node& node, const NodeContext& c);
  // A node's lag: behind its group's head now while it is current, as of its last report once
  // it is stale; none without a numeric height.
  static std::optional<std::int64_t> lagOf(const Node& node, const GroupHead& head, Nanos now,
                                           Nanos staleAfter);
  static bool gainingOn(const Node& node, const GroupHead& head, Nanos now, Nanos staleAfter);
  // The highest numeric height among the current nodes of each group, and that node's rate.
  std::vector<GroupHead> groupHeads(Nanos now) const;

  // The fleet at one moment, for writing a document outside the lock.
  struct Snapshot {
    std::vector<std::shared_ptr<const Node>> nodes;  // in byte order of their node_id
    std::vector<std::string> groupNames;
    std::vector<GroupHead> heads;
    std::shared_ptr<const AvailabilityShares> availability;
  };
  Snapshot snapshot(Nanos now) const;

  // The orders of the fleet that queries share (fleet_order.cpp).
  class Order;
  static std::shared_ptr<Order> makeOrder(const Fleet& fleet);

  const FleetOptions options_;
  std::optional<std::regex> groupBy_;

  mutable std::shared_mutex mutex_;
  Entries entries_;
  std::size_t stored_ = 0;   // entries with a node
  std::size_t charged_ = 0;  // the entries' charges summed
  // Nodes forgotten of late, with when: a report that arrived before is not published. Kept a
  // few minutes, well beyond any report's time in flight.
  std::map<std::string, Nanos, std::less<>> forgotten_;
  std::vector<std::string> groupNames_;
  std::unordered_map<std::string, std::size_t> groupIndex_;
  foresight::GroupHeads liveHeads_;
  std::shared_ptr<const AvailabilityShares> availability_;
  // Last: its thread, which reads the rest, stops before any of it goes.
  std::shared_ptr<Order> order_;
};

}  // namespace nodeagent::collector
