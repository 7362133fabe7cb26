/*
 * Keeps the latest report of each node in a map and writes it out as JSON or Prometheus text.
 * load, merge, update and prune change the map with the mutex held exclusively; readers share it.
 * Group, numeric height, time of the last height change and private addresses are stored as a
 * report comes in. Staleness, state, height lag and duplicate addresses depend on the moment asked
 * about, so they are worked out from NOW while a document is made. The whole-fleet documents are
 * built from a snapshot, which keeps text writing outside the lock.
 */
#include "collector/fleet.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "types/json_writer.hpp"

namespace nodeagent::collector {
namespace {

// Addresses remembered per node for the duplicate check; a node_id shared by more hosts than
// this is flagged all the same.
constexpr std::size_t kAddressesKept = 4;

// The address probe's fallback is no address: it never makes a duplicate.
constexpr std::string_view kUnknownAddress = "unknown";

// Seconds with millisecond precision: enough for a view refreshed every few seconds, and short.
double secondsBetween(Nanos from, Nanos to) {
  // Rounds to whole milliseconds first, then scales to seconds: 1,234,567,890 ns becomes 1235 ms,
  // then 1.235. The result is negative when FROM is later than TO.
  return std::round(static_cast<double>(to - from) / 1e6) / 1e3;
}

void appendFloat(std::string& out, double value) {
  if (!appendJsonFloat(out, value)) out += '0';  // parsed reports carry finite numbers only
}

void appendTime(std::string& out, const Time& time) {
  if (!appendJsonTime(out, time)) out += "null";  // years beyond 9999 can't be written
}

}  // namespace

Nanos wallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A missing time and one that appendJsonTime refuses both come out as null, so the JSON value is
// there in either case.
void appendTimeOrNull(std::string& out, std::optional<Nanos> t) {
  if (!t || !appendJsonTime(out, timeOfNanos(*t))) out += "null";
}

Time timeOfNanos(Nanos nanos) {
  Time t;
  Nanos seconds = nanos / store::kNanosPerSecond;
  Nanos rest = nanos % store::kNanosPerSecond;
  // Integer division truncates toward zero, so a time before the epoch leaves a negative rest.
  // Borrowing one second brings the rest back into 0 to 999,999,999: for -1 ns, seconds 0 and rest
  // -1 become seconds -1 and rest 999,999,999.
  if (rest < 0) {
    rest += store::kNanosPerSecond;
    --seconds;
  }
  t.unixSeconds = seconds;
  t.nanos = static_cast<std::int32_t>(rest);
  t.offsetSeconds = 0;
  return t;
}

// Works byte by byte. The bytes of a multi-byte UTF-8 character never equal one of the three
// escaped ASCII characters, so such text passes through unchanged.
void appendPrometheusLabelValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

Fleet::Fleet(FleetOptions options) : options_(std::move(options)) {
  // std::regex throws on a malformed expression, so the pattern has to be checked before a Fleet
  // is made from it.
  if (!options_.groupBy.empty()) groupBy_.emplace(options_.groupBy);
  // Group 0 is the group with the empty name. It must exist before any node is added: groupOf
  // answers 0 when there is no pattern, and an id the pattern doesn't match has the empty name and
  // finds the same entry.
  groupNames_.emplace_back();
  groupIndex_.emplace("", 0);
}

// Turns a node_id into an index into groupNames_. The name is the first capture when the pattern
// has one that took part in the match, else the whole match: with the pattern "^([a-z]+)-", "eu-7"
// gives "eu"; without the parentheses it would give "eu-".
std::size_t Fleet::groupOf(const std::string& nodeId) {
  if (!groupBy_) return 0;
  std::smatch match;
  std::string name;
  if (std::regex_search(nodeId, match, *groupBy_))
    name = match.size() > 1 && match[1].matched ? match[1].str() : match[0].str();
  // The candidate index is the current length of groupNames_, so a new name must be appended right
  // after it is indexed. Groups are not removed again, not even by prune, which keeps the index
  // held in each node valid.
  const auto [it, added] = groupIndex_.try_emplace(name, groupNames_.size());
  if (added) groupNames_.push_back(name);
  return it->second;
}

// Keeps the address list sorted by last sighting, newest first. Both the eviction below and the
// choice of the first address in appendNode depend on that order.
void Fleet::noteAddress(Node& node, const std::string& address, Nanos at) const {
  if (address == kUnknownAddress) return;
  auto it = std::find_if(node.addresses.begin(), node.addresses.end(),
                         [&](const SeenAddress& a) { return a.address == address; });
  if (it != node.addresses.end()) {
    // A report that finishes late may carry an earlier time than the one noted; the maximum keeps
    // the sighting from moving back.
    it->lastSeen = std::max(it->lastSeen, at);
  } else {
    // The list is sorted, so the last entry is the one seen longest ago. With four addresses kept,
    // a fifth takes its place.
    if (node.addresses.size() >= kAddressesKept) node.addresses.pop_back();
    node.addresses.push_back(SeenAddress{address, at});
  }
  std::sort(node.addresses.begin(), node.addresses.end(),
            [](const SeenAddress& a, const SeenAddress& b) { return a.lastSeen > b.lastSeen; });
}

// Counts addresses whose last sighting lies within staleAfter, the limit included. At 30 seconds,
// addresses seen 5 and 20 seconds ago make a duplicate, while 5 and 40 seconds ago do not: a host
// that changed its address is flagged only until the old one ages out.
bool Fleet::duplicated(const Node& node, Nanos now) const {
  std::size_t recent = 0;
  for (const SeenAddress& a : node.addresses)
    if (now - a.lastSeen <= options_.staleAfter) ++recent;
  return recent > 1;
}

void Fleet::load(std::vector<store::NodeState> states) {
  std::unique_lock lock(mutex_);
  for (store::NodeState& state : states) {
    // A copy, because the status that holds the id is moved into the node at the end of the loop.
    const std::string id = state.latest.status.NodeID;
    Node& node = nodes_[id];
    node.receivedAt = state.latest.receivedAt;
    node.firstSeen = state.firstSeen;
    node.heightChangedAt = state.heightChangedAt;
    node.height = store::heightNumber(state.latest.status.Height);
    node.group = groupOf(id);
    // A stored state brings one address, so the list starts over with that one. maxNodes is not
    // applied here: each state passed in gets its entry.
    node.addresses.clear();
    noteAddress(node, state.latest.status.PrivateIP, node.receivedAt);
    // The move comes last: the height and the private address are read from this status above.
    node.status = std::move(state.latest.status);
  }
}

// Brings in states read again from the store and counts the nodes it added or changed. Nodes
// absent from STATES stay as they are.
std::size_t Fleet::merge(std::vector<store::NodeState> states) {
  std::unique_lock lock(mutex_);
  std::size_t changed = 0;
  for (store::NodeState& state : states) {
    const Nanos at = state.latest.receivedAt;
    auto it = nodes_.find(state.latest.status.NodeID);
    if (it == nodes_.end()) {
      // At the limit only unknown nodes are passed over; the loop goes on, since later states may
      // belong to known nodes.
      if (nodes_.size() >= options_.maxNodes) continue;
      it = nodes_.emplace(state.latest.status.NodeID, Node{}).first;
      it->second.firstSeen = state.firstSeen;
      it->second.group = groupOf(it->first);
    } else if (at <= it->second.receivedAt) {
      continue;
    }
    Node& node = it->second;
    noteAddress(node, state.latest.status.PrivateIP, at);
    // The store saw every collector's reports, so its time of the last height change holds.
    node.heightChangedAt = state.heightChangedAt;
    node.receivedAt = at;
    node.height = store::heightNumber(state.latest.status.Height);
    node.status = std::move(state.latest.status);
    ++changed;
  }
  return changed;
}

// The answer holds only for the moment of the call, as the lock is released on return. update does
// not look at maxNodes, so a caller that wants the limit kept asks here before it hands over a
// report.
bool Fleet::admits(std::string_view nodeId) const {
  std::shared_lock lock(mutex_);
  return nodes_.size() < options_.maxNodes || nodes_.find(nodeId) != nodes_.end();
}

// Takes one report. For an unknown node, the arrival time also serves as first sighting and as the
// time of the last height change, since nothing earlier is known here.
void Fleet::update(NodeStatus status, Nanos receivedAt) {
  std::unique_lock lock(mutex_);
  auto it = nodes_.find(status.NodeID);
  if (it == nodes_.end()) {
    it = nodes_.emplace(status.NodeID, Node{}).first;
    Node& node = it->second;
    node.firstSeen = receivedAt;
    node.heightChangedAt = receivedAt;
    node.receivedAt = receivedAt;
    node.group = groupOf(it->first);
    noteAddress(node, status.PrivateIP, receivedAt);
    node.height = store::heightNumber(status.Height);
    node.status = std::move(status);
    return;
  }
  Node& node = it->second;
  // Noted before the check on arrival order, so that a late report still counts as a sighting of
  // its address and can reveal two hosts sharing one node_id.
  noteAddress(node, status.PrivateIP, receivedAt);
  // Reports of one node may finish out of order across batches: the latest arrival wins.
  if (receivedAt < node.receivedAt) return;
  // Compares the height text, not the number, so a change from a number to an error text also
  // restarts the clock. It has to run before the old status is overwritten below.
  if (status.Height != node.status.Height) node.heightChangedAt = receivedAt;
  node.receivedAt = receivedAt;
  node.height = store::heightNumber(status.Height);
  node.status = std::move(status);
}

std::size_t Fleet::prune(Nanos before) {
  std::unique_lock lock(mutex_);
  // A node whose report arrived exactly at BEFORE stays. Its group's name remains in groupNames_
  // even when the last member goes.
  return std::erase_if(nodes_, [&](const auto& entry) { return entry.second.receivedAt < before; });
}

std::optional<Nanos> Fleet::latestArrival(std::string_view nodeId) const {
  std::shared_lock lock(mutex_);
  const auto it = nodes_.find(nodeId);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.receivedAt;
}

// The order of the tests decides which state is given when several hold: a silent node is stale
// whatever its last height said. Takes no lock, so NODE must be a copy or be read with mutex_
// held.
std::string_view Fleet::stateOf(const Node& node, Nanos now) const {
  if (now - node.receivedAt > options_.staleAfter) return "stale";
  if (node.status.Height.starts_with("fetch error")) return "fetch_error";
  // Only a number can stand still: "N/A" is a host without a node.
  if (node.height && now - node.heightChangedAt > kStalledFactor * options_.staleAfter)
    return "stalled";
  return "current";
}

std::size_t Fleet::size() const {
  std::shared_lock lock(mutex_);
  return nodes_.size();
}

// Reads nodes_ and groupNames_ without locking, so the caller holds mutex_, shared at least. The
// result is indexed by group; a group without a current node that has a numeric height keeps no
// value.
std::vector<std::optional<std::int64_t>> Fleet::groupMaxima(Nanos now) const {
  std::vector<std::optional<std::int64_t>> maxima(groupNames_.size());
  for (const auto& [id, node] : nodes_) {
    // Stale nodes are left out so that a height reported long ago can't set the mark the others
    // are measured against.
    if (!node.height || now - node.receivedAt > options_.staleAfter) continue;
    auto& m = maxima[node.group];
    if (!m || *node.height > *m) m = node.height;
  }
  return maxima;
}

// One shared lock covers nodes, names and maxima, so they belong to the same moment and each
// node's group index fits both vectors. Taken separately, a group added in between could lie past
// the end of one of them.
Fleet::Snapshot Fleet::snapshot(Nanos now) const {
  Snapshot copy;
  std::shared_lock lock(mutex_);
  copy.maxima = groupMaxima(now);
  copy.groupNames = groupNames_;
  copy.nodes.reserve(nodes_.size());
  for (const auto& entry : nodes_) copy.nodes.emplace_back(entry.first, entry.second);
  return copy;
}

// Writes one node's JSON object for both the single-node and the whole-fleet document. GROUP and
// MAX must belong to this node's own group, and STATE must come from stateOf at the same NOW, or
// the fields would contradict each other.
void Fleet::appendNode(std::string& out, const std::string& id, const Node& node,
                       std::string_view group, const std::optional<std::int64_t>& max,
                       std::string_view state, Nanos now) const {
  const NodeStatus& s = node.status;
  out += "{\"node_id\":";
  appendJsonString(out, id);
  out += ",\"group\":";
  appendJsonString(out, group);
  out += ",\"received_at\":";
  appendTime(out, timeOfNanos(node.receivedAt));
  out += ",\"seconds_since_report\":";
  appendFloat(out, secondsBetween(node.receivedAt, now));
  out += ",\"stale\":";
  out += now - node.receivedAt > options_.staleAfter ? "true" : "false";
  out += ",\"state\":\"";
  // Written without escaping: stateOf returns one of four fixed words that need none.
  out += state;
  out += '"';
  out += ",\"cpu_usage\":";
  appendFloat(out, s.CPUUsage);
  out += ",\"memory_usage\":";
  appendFloat(out, s.MemoryUsage);
  out += ",\"memory_total\":";
  appendJsonUint(out, s.MemoryTotal);
  out += ",\"memory_free\":";
  appendJsonUint(out, s.MemoryFree);
  out += ",\"disk_infos\":[";
  for (std::size_t d = 0; d < s.DiskInfos.size(); ++d) {
    const DiskInfo& disk = s.DiskInfos[d];
    if (d > 0) out += ',';
    out += "{\"path\":";
    appendJsonString(out, disk.Path);
    out += ",\"used_percent\":";
    appendFloat(out, disk.UsedPercent);
    out += ",\"total\":";
    appendJsonUint(out, disk.Total);
    out += ",\"free\":";
    appendJsonUint(out, disk.Free);
    out += '}';
  }
  out += "],\"private_ip\":";
  appendJsonString(out, s.PrivateIP);
  out += ",\"public_ip\":";
  appendJsonString(out, s.PublicIP);
  out += ",\"height\":";
  appendJsonString(out, s.Height);
  out += ",\"height_number\":";
  if (node.height)
    appendJsonInt(out, *node.height);
  else
    out += "null";
  out += ",\"height_changed_at\":";
  appendTime(out, timeOfNanos(node.heightChangedAt));
  out += ",\"seconds_since_height_change\":";
  appendFloat(out, secondsBetween(node.heightChangedAt, now));
  out += ",\"height_lag\":";
  // A stale node has no part in the maximum and may stand above it: at 105 against a maximum of
  // 100 the lag is 0, not -5. Without a number on either side the lag is null, which is not the
  // same as being level.
  if (node.height && max)
    appendJsonInt(out, std::max<std::int64_t>(*max - *node.height, 0));
  else
    out += "null";
  out += ",\"timestamp\":";
  appendTime(out, s.Timestamp);
  out += ",\"last_heartbeat\":";
  appendTime(out, s.LastHeartbeat);
  out += ",\"first_seen\":";
  appendTime(out, timeOfNanos(node.firstSeen));
  out += ",\"duplicate_private_ip\":";
  out += duplicated(node, now) ? "true" : "false";
  out += ",\"private_ips\":[";
  bool firstAddress = true;
  for (const SeenAddress& a : node.addresses) {
    // The first address, the most recent, is listed however old it is, so a stale node still shows
    // where it was last seen. Further ones appear only while they are recent enough to count as
    // duplicates.
    if (now - a.lastSeen > options_.staleAfter && !firstAddress) continue;
    if (!firstAddress) out += ',';
    firstAddress = false;
    appendJsonString(out, a.address);
  }
  out += "]}";
}

// Works under the shared lock instead of taking a snapshot, as just one node is written. The group
// maxima still need a pass over the whole fleet. For an unknown node it returns before OUT is
// touched.
bool Fleet::appendNodeJson(std::string& out, std::string_view nodeId, Nanos now) const {
  std::shared_lock lock(mutex_);
  const auto it = nodes_.find(nodeId);
  if (it == nodes_.end()) return false;
  const auto maxima = groupMaxima(now);
  const Node& node = it->second;
  out += "{\"generated_at\":";
  appendTime(out, timeOfNanos(now));
  out += ",\"stale_after_seconds\":";
  appendFloat(out, static_cast<double>(options_.staleAfter) / 1e9);
  out += ",\"node\":";
  appendNode(out, it->first, node, groupNames_[node.group], maxima[node.group], stateOf(node, now),
             now);
  out += '}';
  return true;
}

void Fleet::appendNodesJson(std::string& out, Nanos now) const {
  // The size of the last document plus some slack is a guess at this one's, to avoid regrowing the
  // string. It is only a hint, so relaxed ordering is enough: an outdated value costs a
  // reallocation or some spare memory.
  out.reserve(out.size() + lastNodesJsonSize_.load(std::memory_order_relaxed) + 4096);
  // OUT may already hold text; the size remembered at the end counts only what is appended from
  // here.
  const std::size_t start = out.size();
  const Snapshot fleet = snapshot(now);
  const auto& maxima = fleet.maxima;
  const auto& groupNames = fleet.groupNames;
  std::vector<std::size_t> groupSizes(groupNames.size());
  for (const auto& entry : fleet.nodes) ++groupSizes[entry.second.group];

  out += "{\"generated_at\":";
  appendTime(out, timeOfNanos(now));
  out += ",\"stale_after_seconds\":";
  appendFloat(out, static_cast<double>(options_.staleAfter) / 1e9);
  out += ",\"stalled_after_seconds\":";
  appendFloat(out, static_cast<double>(kStalledFactor * options_.staleAfter) / 1e9);
  out += ",\"node_count\":";
  appendJsonUint(out, fleet.nodes.size());
  out += ",\"groups\":[";
  bool firstGroup = true;
  for (std::size_t g = 0; g < groupNames.size(); ++g) {
    // A group can be empty after prune has dropped its nodes, and group 0 is empty when the
    // pattern matches each id. Such groups are not listed.
    if (groupSizes[g] == 0) continue;
    if (!firstGroup) out += ',';
    firstGroup = false;
    out += "{\"group\":";
    appendJsonString(out, groupNames[g]);
    out += ",\"nodes\":";
    appendJsonUint(out, groupSizes[g]);
    out += ",\"max_height\":";
    if (maxima[g])
      appendJsonInt(out, *maxima[g]);
    else
      out += "null";
    out += '}';
  }
  out += "],\"nodes\":[";
  bool firstNode = true;
  std::size_t stale = 0, fetchError = 0, stalled = 0, current = 0;
  for (const auto& [id, node] : fleet.nodes) {
    // Worked out once per node and used for both the tally and the node's own object, so the
    // totals agree with the list and add up to the number of nodes.
    const std::string_view state = stateOf(node, now);
    (state == "stale" ? stale
     : state == "fetch_error" ? fetchError
     : state == "stalled"     ? stalled
                              : current)++;
    if (!firstNode) out += ',';
    firstNode = false;
    appendNode(out, id, node, groupNames[node.group], maxima[node.group], state, now);
  }
  out += "],\"totals\":{\"nodes\":";
  appendJsonUint(out, fleet.nodes.size());
  out += ",\"current\":";
  appendJsonUint(out, current);
  out += ",\"stale\":";
  appendJsonUint(out, stale);
  out += ",\"stalled\":";
  appendJsonUint(out, stalled);
  out += ",\"fetch_error\":";
  appendJsonUint(out, fetchError);
  out += "}}";
  lastNodesJsonSize_.store(out.size() - start, std::memory_order_relaxed);
}

// Writes one metric family after another from a single snapshot, so all the gauges describe the
// same moment. The lambdas build on each other: family writes the header and walks the nodes, head
// opens the labels, nodeGauge and diskGauge add the values.
void Fleet::appendPrometheus(std::string& out, Nanos now) const {
  out.reserve(out.size() + lastPrometheusSize_.load(std::memory_order_relaxed) + 4096);
  const std::size_t start = out.size();
  const Snapshot fleet = snapshot(now);
  const auto& maxima = fleet.maxima;

  // Each family's samples stay together, as the format asks: one pass over the fleet each.
  auto family = [&](std::string_view name, std::string_view help, auto&& sample) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += " gauge\n";
    for (const auto& [id, node] : fleet.nodes) sample(name, id, node);
  };
  auto head = [&](std::string_view name, const std::string& id) {
    out += name;
    out += "{node_id=\"";
    appendPrometheusLabelValue(out, id);
    out += '"';
  };
  // VALUE appends the number straight to OUT and returns whether there was one. The name and
  // labels are already written by then, so a false answer cuts OUT back to where the sample began.
  auto nodeGauge = [&](std::string_view name, std::string_view help, auto&& value) {
    family(name, help, [&](std::string_view n, const std::string& id, const Node& node) {
      const std::size_t mark = out.size();
      head(n, id);
      out += "} ";
      if (!value(node)) {
        out.resize(mark);  // no sample for this node
        return;
      }
      out += '\n';
    });
  };
  auto diskGauge = [&](std::string_view name, std::string_view help, auto&& value) {
    family(name, help, [&](std::string_view n, const std::string& id, const Node& node) {
      const auto& disks = node.status.DiskInfos;
      for (std::size_t d = 0; d < disks.size(); ++d) {
        // A path listed twice would make two samples of one series; the first one stands.
        bool repeated = false;
        // Compares with the earlier disks of the same node only; the same path on another node is
        // a different series because node_id differs.
        for (std::size_t e = 0; e < d && !repeated; ++e)
          repeated = disks[e].Path == disks[d].Path;
        if (repeated) continue;
        head(n, id);
        out += ",path=\"";
        appendPrometheusLabelValue(out, disks[d].Path);
        out += "\"} ";
        value(disks[d]);
        out += '\n';
      }
    });
  };

  // The comma operator appends the number and then yields true: this gauge has a value for each
  // node.
  nodeGauge("nodeagent_node_cpu_usage_percent", "CPU busy percentage in the latest report.",
            [&](const Node& node) { return appendFloat(out, node.status.CPUUsage), true; });
  nodeGauge("nodeagent_node_memory_used_percent", "Used memory percentage in the latest report.",
            [&](const Node& node) { return appendFloat(out, node.status.MemoryUsage), true; });
  nodeGauge("nodeagent_node_memory_total_bytes", "Total memory in the latest report.",
            [&](const Node& node) { return appendJsonUint(out, node.status.MemoryTotal), true; });
  nodeGauge("nodeagent_node_memory_free_bytes",
            "Memory available for new work in the latest report.",
            [&](const Node& node) { return appendJsonUint(out, node.status.MemoryFree), true; });
  diskGauge("nodeagent_node_disk_used_percent",
            "Used percentage of the file system under a path in the latest report.",
            [&](const DiskInfo& disk) { appendFloat(out, disk.UsedPercent); });
  diskGauge("nodeagent_node_disk_total_bytes",
            "Size of the file system under a path in the latest report.",
            [&](const DiskInfo& disk) { appendJsonUint(out, disk.Total); });
  diskGauge("nodeagent_node_disk_free_bytes",
            "Bytes free for unprivileged users under a path in the latest report.",
            [&](const DiskInfo& disk) { appendJsonUint(out, disk.Free); });
  nodeGauge("nodeagent_node_height", "The node's latest block number, when it is a number.",
            [&](const Node& node) {
              if (!node.height) return false;
              appendJsonInt(out, *node.height);
              return true;
            });
  nodeGauge("nodeagent_node_height_lag",
            "Blocks behind the highest height among the current nodes of the node's group.",
            [&](const Node& node) {
              const auto& max = maxima[node.group];
              // Where the JSON view writes null, the sample is left out here.
              if (!node.height || !max) return false;
              appendJsonInt(out, std::max<std::int64_t>(*max - *node.height, 0));
              return true;
            });
  nodeGauge("nodeagent_node_seconds_since_report", "Seconds since the latest report arrived.",
            [&](const Node& node) {
              return appendFloat(out, secondsBetween(node.receivedAt, now)), true;
            });
  nodeGauge("nodeagent_node_seconds_since_height_change",
            "Seconds since the node's height text last changed.", [&](const Node& node) {
              return appendFloat(out, secondsBetween(node.heightChangedAt, now)), true;
            });
  nodeGauge("nodeagent_node_stale", "1 when no report arrived within -stale-after, else 0.",
            [&](const Node& node) {
              out += now - node.receivedAt > options_.staleAfter ? '1' : '0';
              return true;
            });
  nodeGauge("nodeagent_node_duplicate_private_ip",
            "1 when the node_id reported from two private addresses within -stale-after.",
            [&](const Node& node) {
              out += duplicated(node, now) ? '1' : '0';
              return true;
            });
  lastPrometheusSize_.store(out.size() - start, std::memory_order_relaxed);
}

}  // namespace nodeagent::collector
