#include "fleet/fleet.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "fleet/staleness.hpp"
#include "types/duration.hpp"
#include "types/height_text.hpp"
#include "types/json_writer.hpp"
#include "types/text.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent::collector {
namespace {

// Addresses remembered per node for the duplicate check; a node_id shared by more hosts than
// this is flagged all the same.
constexpr std::size_t kAddressesKept = 4;

// The address probe's fallback is no address: it never makes a duplicate.
constexpr std::string_view kUnknownAddress = "unknown";

// Seconds with millisecond precision: enough for a view refreshed every few seconds, and short.
double secondsBetween(Nanos from, Nanos to) {
  return std::round(static_cast<double>(to - from) / 1e6) / 1e3;
}

void appendFloat(std::string& out, double value) {
  if (!appendJsonFloat(out, value)) out += '0';  // parsed reports carry finite numbers only
}

void appendTime(std::string& out, const Time& time) {
  if (!appendJsonTime(out, time)) out += "null";  // years beyond 9999 can't be written
}

}  // namespace

void appendPrometheusLabelValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

Fleet::Fleet(FleetOptions options) : options_(std::move(options)) {
  if (!options_.groupBy.empty()) groupBy_.emplace(options_.groupBy);
  groupNames_.emplace_back();
  groupIndex_.emplace("", 0);
}

std::size_t Fleet::groupOf(const std::string& nodeId) {
  if (!groupBy_) return 0;
  std::smatch match;
  std::string name;
  if (std::regex_search(nodeId, match, *groupBy_))
    name = match.size() > 1 && match[1].matched ? match[1].str() : match[0].str();
  const auto [it, added] = groupIndex_.try_emplace(name, groupNames_.size());
  if (added) groupNames_.push_back(name);
  return it->second;
}

void Fleet::noteAddress(Node& node, const std::string& address, Nanos at) {
  if (address == kUnknownAddress) return;
  auto it = std::find_if(node.addresses.begin(), node.addresses.end(),
                         [&](const SeenAddress& a) { return a.address == address; });
  if (it != node.addresses.end()) {
    it->lastSeen = std::max(it->lastSeen, at);
  } else {
    if (node.addresses.size() >= kAddressesKept) node.addresses.pop_back();
    node.addresses.push_back(SeenAddress{address, at});
  }
  std::sort(node.addresses.begin(), node.addresses.end(),
            [](const SeenAddress& a, const SeenAddress& b) { return a.lastSeen > b.lastSeen; });
}

bool Fleet::duplicated(const Node& node, Nanos now, Nanos staleAfter) {
  std::size_t recent = 0;
  for (const SeenAddress& a : node.addresses)
    if (!isStale(a.lastSeen, now, staleAfter)) ++recent;
  return recent > 1;
}

std::size_t Fleet::costOf(const NodeStatus& s, std::size_t addresses, std::size_t paths) {
  // Heap bytes of a text beyond the string's own storage, with the allocator's header.
  const auto heap = [](const std::string& text) -> std::size_t {
    return text.size() < 16 ? 0 : text.size() + 17;
  };
  thread_local std::string scratch;
  const auto json = [](std::string_view text) {
    scratch.clear();
    appendJsonString(scratch, text);
    return scratch.size();
  };
  const auto label = [](std::string_view text) {
    std::size_t n = text.size();
    for (const char c : text) n += c == '\\' || c == '"' || c == '\n';
    return n;
  };
  // Figures and names around the texts: a node's object in the fleet view without its texts
  // is under 800 bytes, each disk entry under 120; a sample of /metrics under 100 bytes besides
  // its labels' values.
  constexpr std::size_t kObject = 800, kDiskEntry = 120, kSample = 100;
  constexpr std::size_t kSingleFamilies = 10, kDiskFamilies = 3;
  constexpr std::size_t kAddressBytes = 32 + 64;  // a kept address and its heap

  std::size_t memory = sizeof(Entry) + sizeof(Node) + 128 + 2 * heap(s.NodeID) + heap(s.PrivateIP) +
                       heap(s.PublicIP) + heap(s.Height) + addresses * kAddressBytes +
                       paths * sizeof(PathSeen);
  std::size_t object = kObject + 2 * json(s.NodeID) + json(s.PrivateIP) * (1 + addresses) +
                       json(s.PublicIP) + json(s.Height);
  const std::size_t id = label(s.NodeID);
  std::size_t metrics = kSingleFamilies * (kSample + id);
  for (const DiskInfo& d : s.DiskInfos) {
    memory += sizeof(DiskInfo) + heap(d.Path);
    object += kDiskEntry + json(d.Path);
    metrics += kDiskFamilies * (kSample + id + label(d.Path));
  }
  return std::max({memory, object, metrics});
}

void Fleet::notePaths(Entry& entry, const NodeStatus& status, Nanos at) const {
  for (const DiskInfo& d : status.DiskInfos) {
    const std::uint64_t hash = std::hash<std::string_view>{}(d.Path);
    auto it = std::find_if(entry.paths.begin(), entry.paths.end(),
                           [&](const PathSeen& p) { return p.hash == hash; });
    if (it == entry.paths.end())
      entry.paths.push_back(PathSeen{hash, at});
    else
      it->lastSeen = std::max(it->lastSeen, at);
  }
}

std::shared_ptr<const Fleet::Node> Fleet::nextNode(const Node* old, NodeStatus status,
                                                   Nanos receivedAt, const std::string& nodeId) {
  auto node = std::make_shared<Node>();
  if (old == nullptr) {
    node->firstSeen = receivedAt;
    node->heightChangedAt = receivedAt;
    node->receivedAt = receivedAt;
    node->group = groupOf(nodeId);
    noteAddress(*node, status.PrivateIP, receivedAt);
    node->height = store::heightNumber(status.Height);
    node->status = std::move(status);
    return node;
  }
  node->firstSeen = old->firstSeen;
  node->heightChangedAt = old->heightChangedAt;
  node->receivedAt = old->receivedAt;
  node->height = old->height;
  node->group = old->group;
  node->addresses = old->addresses;
  noteAddress(*node, status.PrivateIP, receivedAt);
  // Reports of one node may finish out of order across batches: the latest arrival wins, as in
  // the store (a latest stamped by a clock since set back gives way; this report was stamped
  // just now).
  if (!store::replacesLatest(old->receivedAt, receivedAt, receivedAt)) {
    node->status = old->status;
    return node;
  }
  if (status.Height != old->status.Height || old->heightChangedAt > receivedAt)
    node->heightChangedAt = receivedAt;
  node->receivedAt = receivedAt;
  node->height = store::heightNumber(status.Height);
  node->status = std::move(status);
  return node;
}

void Fleet::publish(Entry& entry, std::shared_ptr<const Node> node, std::size_t paths) {
  if (!entry.node) ++stored_;
  entry.cost = costOf(node->status, node->addresses.size(), paths);
  entry.node = std::move(node);
  settle(entry);
}

void Fleet::settle(Entry& entry) {
  const std::size_t charge = entry.inFlight == 0 ? entry.cost : std::max(entry.charged, entry.cost);
  charged_ = charged_ - entry.charged + charge;
  entry.charged = charge;
}

bool Fleet::takeStored(store::NodeState& state, std::optional<Nanos> now) {
  const std::string id = state.latest.status.NodeID;
  const Nanos at = state.latest.receivedAt;
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.node) {
    // Newer; or the report in memory was stamped ahead of NOW by a clock since set back, and
    // the store has replaced it. (A stored state read just before the latest report was stored
    // is older too, but then the report in memory lies in the past.)
    const Nanos mine = it->second.node->receivedAt;
    const bool replaced = now && at < mine && store::replacesLatest(mine, at, *now);
    if (at <= mine && !replaced) return false;
  }
  // What the store holds was admitted by a collector (maybe this one, maybe with other flags):
  // taken only within this one's budgets.
  const std::size_t paths = it == entries_.end() ? 0 : it->second.paths.size();
  const std::size_t cost = costOf(state.latest.status, kAddressesKept, paths);
  if (cost > options_.maxNodeBytes) return false;
  if (it == entries_.end()) {
    if (entries_.size() >= options_.maxNodes || charged_ + cost > options_.maxBytes) return false;
    it = entries_.emplace(id, Entry{}).first;
  } else if (charged_ - it->second.charged + std::max(it->second.charged, cost) >
             options_.maxBytes) {
    return false;
  }
  Entry& entry = it->second;
  const Node* old = entry.node.get();
  auto node = std::make_shared<Node>();
  node->firstSeen = old != nullptr ? old->firstSeen : state.firstSeen;
  node->group = old != nullptr ? old->group : groupOf(id);
  if (old != nullptr) node->addresses = old->addresses;
  noteAddress(*node, state.latest.status.PrivateIP, at);
  // The store saw every collector's reports, so its time of the last height change holds.
  node->heightChangedAt = state.heightChangedAt;
  node->receivedAt = at;
  node->height = store::heightNumber(state.latest.status.Height);
  notePaths(entry, state.latest.status, at);
  node->status = std::move(state.latest.status);
  publish(entry, std::move(node), entry.paths.size());
  return true;
}

std::size_t Fleet::load(std::vector<store::NodeState> states) {
  std::unique_lock lock(mutex_);
  std::size_t left = 0;
  for (store::NodeState& state : states)
    if (!takeStored(state)) ++left;
  return left;
}

std::size_t Fleet::merge(std::vector<store::NodeState> states, Nanos now) {
  std::unique_lock lock(mutex_);
  std::size_t changed = 0;
  for (store::NodeState& state : states)
    if (takeStored(state, now)) ++changed;
  return changed;
}

Fleet::Admission::Admission(Admission&& other) noexcept
    : fleet_(std::exchange(other.fleet_, nullptr)), nodeId_(std::move(other.nodeId_)) {}

Fleet::Admission& Fleet::Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    giveBack();
    fleet_ = std::exchange(other.fleet_, nullptr);
    nodeId_ = std::move(other.nodeId_);
  }
  return *this;
}

Fleet::Admission::~Admission() { giveBack(); }

void Fleet::Admission::giveBack() {
  if (fleet_ != nullptr) std::exchange(fleet_, nullptr)->giveBack(nodeId_);
}

void Fleet::giveBack(const std::string& nodeId) {
  std::unique_lock lock(mutex_);
  const auto it = entries_.find(nodeId);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  --entry.inFlight;
  settle(entry);
  if (!entry.node && entry.inFlight == 0) entries_.erase(it);
}

std::variant<Fleet::Admission, FleetRefusal> Fleet::admit(const NodeStatus& status, Nanos now) {
  using Kind = FleetRefusal::Kind;
  std::unique_lock lock(mutex_);
  auto it = entries_.find(status.NodeID);
  Entry* entry = it == entries_.end() ? nullptr : &it->second;

  // The paths this report would add within the window.
  const Nanos since = now - options_.diskPathWindow;
  if (entry != nullptr)
    std::erase_if(entry->paths, [&](const PathSeen& p) { return p.lastSeen <= since; });
  std::vector<std::uint64_t> added;
  for (const DiskInfo& d : status.DiskInfos) {
    const std::uint64_t hash = std::hash<std::string_view>{}(d.Path);
    const bool known =
        entry != nullptr && std::any_of(entry->paths.begin(), entry->paths.end(),
                                        [&](const PathSeen& p) { return p.hash == hash; });
    if (!known && std::find(added.begin(), added.end(), hash) == added.end()) added.push_back(hash);
  }
  const std::size_t kept = entry == nullptr ? 0 : entry->paths.size();
  const std::size_t addresses =
      std::min(kAddressesKept, entry != nullptr && entry->node ? entry->node->addresses.size() + 1
                                                               : std::size_t{1});
  const std::size_t cost = costOf(status, addresses, kept + added.size());

  if (cost > options_.maxNodeBytes)
    return FleetRefusal{Kind::NodeTooLarge, 413,
                        "node " + quote(status.NodeID) + " would take " + std::to_string(cost) +
                            " bytes of the fleet view, more than one node may (" +
                            std::to_string(options_.maxNodeBytes) +
                            "): send fewer disk paths, or shorter ones\n",
                        std::nullopt};
  if (kept + added.size() > options_.maxDiskPaths) {
    // The same report is taken once enough of the paths seen have not been reported for the
    // length of the window.
    std::vector<Nanos> seen;
    for (const PathSeen& p : entry->paths) seen.push_back(p.lastSeen);
    std::sort(seen.begin(), seen.end());
    const std::size_t expire = kept + added.size() - options_.maxDiskPaths;
    const std::optional<Nanos> retryIn =
        expire <= seen.size()
            ? std::optional<Nanos>(seen[expire - 1] + options_.diskPathWindow - now)
            : std::nullopt;
    return FleetRefusal{
        Kind::TooManyDiskPaths, 429,
        "node " + quote(status.NodeID) + " would have " + std::to_string(kept + added.size()) +
            " distinct disk paths within " + formatDuration(options_.diskPathWindow) +
            ", more than a node may (" + std::to_string(options_.maxDiskPaths) +
            "): a new path is taken once as many of the others went unreported for that long\n",
        retryIn};
  }
  if (entry == nullptr && entries_.size() >= options_.maxNodes)
    return FleetRefusal{
        Kind::TooManyNodes, 503,
        "the fleet is full (" + std::to_string(options_.maxNodes) + " nodes, see -max-nodes)\n",
        std::nullopt};
  const std::size_t charged = entry == nullptr ? 0 : entry->charged;
  if (charged_ - charged + std::max(charged, cost) > options_.maxBytes)
    return FleetRefusal{Kind::FleetFull, 503,
                        "the fleet view is full (" + std::to_string(options_.maxBytes) +
                            " bytes, see -max-fleet-bytes); report again later\n",
                        std::nullopt};

  if (entry == nullptr) entry = &entries_.emplace(status.NodeID, Entry{}).first->second;
  notePaths(*entry, status, now);
  ++entry->inFlight;
  charged_ = charged_ - charged + std::max(charged, cost);
  entry->charged = std::max(charged, cost);
  Admission admission;
  admission.fleet_ = this;
  admission.nodeId_ = status.NodeID;
  return admission;
}

void Fleet::update(NodeStatus status, Nanos receivedAt, Admission admission) {
  std::unique_lock lock(mutex_);
  const bool admitted = admission.fleet_ == this;
  admission.fleet_ = nullptr;  // used here, under the same lock
  publishReport(std::move(status), receivedAt, admitted);
}

void Fleet::update(NodeStatus status, Nanos receivedAt) {
  std::unique_lock lock(mutex_);
  publishReport(std::move(status), receivedAt, false);
}

void Fleet::publishReport(NodeStatus status, Nanos receivedAt, bool admitted) {
  // An admitted report's entry stays while it is in flight: prune() leaves it.
  auto it = entries_.find(status.NodeID);
  if (it == entries_.end()) it = entries_.emplace(status.NodeID, Entry{}).first;
  Entry& entry = it->second;
  if (admitted)
    --entry.inFlight;
  else
    notePaths(entry, status, receivedAt);  // an admitted report's were counted at admission
  auto node = nextNode(entry.node.get(), std::move(status), receivedAt, it->first);
  publish(entry, std::move(node), entry.paths.size());
}

std::size_t Fleet::prune(Nanos before) {
  std::unique_lock lock(mutex_);
  std::size_t gone = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    if (entry.node && entry.inFlight == 0 && entry.node->receivedAt < before) {
      charged_ -= entry.charged;
      --stored_;
      ++gone;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::optional<Nanos> Fleet::latestArrival(std::string_view nodeId) const {
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(nodeId);
  if (it == entries_.end() || !it->second.node) return std::nullopt;
  return it->second.node->receivedAt;
}

std::string_view Fleet::stateOf(const Node& node, Nanos now, Nanos staleAfter) {
  if (isStale(node.receivedAt, now, staleAfter)) return "stale";
  if (isFetchError(node.status.Height)) return "fetch_error";
  // Only a number can stand still: "N/A" is a host without a node.
  if (node.height && now - node.heightChangedAt > kStalledFactor * staleAfter) return "stalled";
  return "current";
}

std::size_t Fleet::size() const {
  std::shared_lock lock(mutex_);
  return stored_;
}

std::size_t Fleet::bytes() const {
  std::shared_lock lock(mutex_);
  return charged_;
}

std::vector<std::optional<std::int64_t>> Fleet::groupMaxima(Nanos now) const {
  std::vector<std::optional<std::int64_t>> maxima(groupNames_.size());
  for (const auto& [id, entry] : entries_) {
    const Node* node = entry.node.get();
    if (node == nullptr || !node->height || isStale(node->receivedAt, now, options_.staleAfter))
      continue;
    auto& m = maxima[node->group];
    if (!m || *node->height > *m) m = node->height;
  }
  return maxima;
}

Fleet::Snapshot Fleet::snapshot(Nanos now) const {
  Snapshot copy;
  std::shared_lock lock(mutex_);
  copy.maxima = groupMaxima(now);
  copy.groupNames = groupNames_;
  copy.nodes.reserve(stored_);
  for (const auto& [id, entry] : entries_)
    if (entry.node) copy.nodes.push_back(entry.node);
  return copy;
}

void Fleet::appendNode(std::string& out, const Node& node, std::string_view group,
                       const std::optional<std::int64_t>& max, std::string_view state, Nanos now,
                       Nanos staleAfter) {
  const NodeStatus& s = node.status;
  out += "{\"node_id\":";
  appendJsonString(out, s.NodeID);
  out += ",\"group\":";
  appendJsonString(out, group);
  out += ",\"received_at\":";
  appendTime(out, timeOfNanos(node.receivedAt));
  out += ",\"seconds_since_report\":";
  appendFloat(out, secondsBetween(node.receivedAt, now));
  out += ",\"stale\":";
  out += isStale(node.receivedAt, now, staleAfter) ? "true" : "false";
  out += ",\"state\":\"";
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
  out += duplicated(node, now, staleAfter) ? "true" : "false";
  out += ",\"private_ips\":[";
  bool firstAddress = true;
  for (const SeenAddress& a : node.addresses) {
    if (isStale(a.lastSeen, now, staleAfter) && !firstAddress) continue;
    if (!firstAddress) out += ',';
    firstAddress = false;
    appendJsonString(out, a.address);
  }
  out += "]}";
}

bool Fleet::appendNodeJson(std::string& out, std::string_view nodeId, Nanos now) const {
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(nodeId);
  if (it == entries_.end() || !it->second.node) return false;
  const auto maxima = groupMaxima(now);
  const Node& node = *it->second.node;
  out += "{\"generated_at\":";
  appendTime(out, timeOfNanos(now));
  out += ",\"stale_after_seconds\":";
  appendFloat(out, static_cast<double>(options_.staleAfter) / 1e9);
  out += ",\"node\":";
  appendNode(out, node, groupNames_[node.group], maxima[node.group],
             stateOf(node, now, options_.staleAfter), now, options_.staleAfter);
  out += '}';
  return true;
}

DocumentPieces Fleet::nodesJson(Nanos now, std::size_t pieceBytes) const {
  struct Writer {
    Snapshot fleet;
    Nanos now = 0;
    Nanos staleAfter = 0;
    std::size_t next = 0;  // the node to write next; before the first, the head is
    bool headWritten = false;
    std::size_t stale = 0, fetchError = 0, stalled = 0, current = 0;
  };
  auto w = std::make_shared<Writer>();
  w->fleet = snapshot(now);
  w->now = now;
  w->staleAfter = options_.staleAfter;

  return [w, pieceBytes](std::string& out) {
    const Snapshot& fleet = w->fleet;
    const Nanos now = w->now, staleAfter = w->staleAfter;
    const std::size_t until = out.size() + pieceBytes;
    if (!w->headWritten) {
      w->headWritten = true;
      std::vector<std::size_t> groupSizes(fleet.groupNames.size());
      for (const auto& node : fleet.nodes) ++groupSizes[node->group];
      out += "{\"generated_at\":";
      appendTime(out, timeOfNanos(now));
      out += ",\"stale_after_seconds\":";
      appendFloat(out, static_cast<double>(staleAfter) / 1e9);
      out += ",\"stalled_after_seconds\":";
      appendFloat(out, static_cast<double>(kStalledFactor * staleAfter) / 1e9);
      out += ",\"node_count\":";
      appendJsonUint(out, fleet.nodes.size());
      out += ",\"groups\":[";
      bool firstGroup = true;
      for (std::size_t g = 0; g < fleet.groupNames.size(); ++g) {
        if (groupSizes[g] == 0) continue;
        if (!firstGroup) out += ',';
        firstGroup = false;
        out += "{\"group\":";
        appendJsonString(out, fleet.groupNames[g]);
        out += ",\"nodes\":";
        appendJsonUint(out, groupSizes[g]);
        out += ",\"max_height\":";
        if (fleet.maxima[g])
          appendJsonInt(out, *fleet.maxima[g]);
        else
          out += "null";
        out += '}';
      }
      out += "],\"nodes\":[";
    }
    for (; w->next < fleet.nodes.size() && out.size() < until; ++w->next) {
      const Node& node = *fleet.nodes[w->next];
      const std::string_view state = stateOf(node, now, staleAfter);
      (state == "stale"         ? w->stale
       : state == "fetch_error" ? w->fetchError
       : state == "stalled"     ? w->stalled
                                : w->current)++;
      if (w->next > 0) out += ',';
      appendNode(out, node, fleet.groupNames[node.group], fleet.maxima[node.group], state, now,
                 staleAfter);
    }
    if (w->next < fleet.nodes.size()) return true;
    out += "],\"totals\":{\"nodes\":";
    appendJsonUint(out, fleet.nodes.size());
    out += ",\"current\":";
    appendJsonUint(out, w->current);
    out += ",\"stale\":";
    appendJsonUint(out, w->stale);
    out += ",\"stalled\":";
    appendJsonUint(out, w->stalled);
    out += ",\"fetch_error\":";
    appendJsonUint(out, w->fetchError);
    out += "}}";
    return false;
  };
}

namespace {

// What a /metrics sample of a node is written from, besides the node.
struct SampleContext {
  Nanos now = 0;
  Nanos staleAfter = 0;
  const std::vector<std::optional<std::int64_t>>* maxima = nullptr;
};

}  // namespace

DocumentPieces Fleet::prometheus(Nanos now, std::size_t pieceBytes) const {
  // One family of gauges: its samples for NODE, none when it has no value.
  struct Family {
    std::string_view name;
    std::string_view help;
    void (*samples)(std::string& out, std::string_view name, const Node& node,
                    const SampleContext& c);
  };
  // The name and node_id label of a sample; the caller closes the braces.
  static constexpr auto head = [](std::string& out, std::string_view name, const Node& node) {
    out += name;
    out += "{node_id=\"";
    appendPrometheusLabelValue(out, node.status.NodeID);
    out += '"';
  };
  // One sample per node: VALUE appends the value, or returns false for none.
  static constexpr auto one = [](std::string& out, std::string_view name, const Node& node,
                                 auto&& value) {
    const std::size_t mark = out.size();
    head(out, name, node);
    out += "} ";
    if (!value()) return out.resize(mark);
    out += '\n';
  };
  // One sample per disk path; a path listed twice would make two samples of one series, so the
  // first one stands.
  static constexpr auto perDisk = [](std::string& out, std::string_view name, const Node& node,
                                     auto&& value) {
    const auto& disks = node.status.DiskInfos;
    for (std::size_t d = 0; d < disks.size(); ++d) {
      bool repeated = false;
      for (std::size_t e = 0; e < d && !repeated; ++e) repeated = disks[e].Path == disks[d].Path;
      if (repeated) continue;
      head(out, name, node);
      out += ",path=\"";
      appendPrometheusLabelValue(out, disks[d].Path);
      out += "\"} ";
      value(disks[d]);
      out += '\n';
    }
  };
  using S = const SampleContext;
  static const Family kFamilies[] = {
      {"nodeagent_node_cpu_usage_percent", "CPU busy percentage in the latest report.",
       [](std::string& out, std::string_view name, const Node& node, S&) {
         one(out, name, node, [&] { return appendFloat(out, node.status.CPUUsage), true; });
       }},
      {"nodeagent_node_memory_used_percent", "Used memory percentage in the latest report.",
       [](std::string& out, std::string_view name, const Node& node, S&) {
         one(out, name, node, [&] { return appendFloat(out, node.status.MemoryUsage), true; });
       }},
      {"nodeagent_node_memory_total_bytes", "Total memory in the latest report.",
       [](std::string& out, std::string_view name, const Node& node, S&) {
         one(out, name, node, [&] { return appendJsonUint(out, node.status.MemoryTotal), true; });
       }},
      {"nodeagent_node_memory_free_bytes", "Memory available for new work in the latest report.",
       [](std::string& out, std::string_view name, const Node& node, S&) {
         one(out, name, node, [&] { return appendJsonUint(out, node.status.MemoryFree), true; });
       }},
      {"nodeagent_node_disk_used_percent",
       "Used percentage of the file system under a path in the latest report.",
       [](std::string& out, std::string_view name, const Node& node, S&) {
         perDisk(out, name, node,
                 [&](const DiskInfo& disk) { appendFloat(out, disk.UsedPercent); });
       }},
      {"nodeagent_node_disk_total_bytes",
       "Size of the file system under a path in the latest report.",
       [](std::string& out, std::string_view name, const Node& node, S&) {
         perDisk(out, name, node, [&](const DiskInfo& disk) { appendJsonUint(out, disk.Total); });
       }},
      {"nodeagent_node_disk_free_bytes",
       "Bytes free for unprivileged users under a path in the latest report.",
       [](std::string& out, std::string_view name, const Node& node, S&) {
         perDisk(out, name, node, [&](const DiskInfo& disk) { appendJsonUint(out, disk.Free); });
       }},
      {"nodeagent_node_height", "The node's latest block number, when it is a number.",
       [](std::string& out, std::string_view name, const Node& node, S&) {
         one(out, name, node, [&] {
           if (!node.height) return false;
           appendJsonInt(out, *node.height);
           return true;
         });
       }},
      {"nodeagent_node_height_lag",
       "Blocks behind the highest height among the current nodes of the node's group.",
       [](std::string& out, std::string_view name, const Node& node, S& c) {
         one(out, name, node, [&] {
           const auto& max = (*c.maxima)[node.group];
           if (!node.height || !max) return false;
           appendJsonInt(out, std::max<std::int64_t>(*max - *node.height, 0));
           return true;
         });
       }},
      {"nodeagent_node_seconds_since_report", "Seconds since the latest report arrived.",
       [](std::string& out, std::string_view name, const Node& node, S& c) {
         one(out, name, node,
             [&] { return appendFloat(out, secondsBetween(node.receivedAt, c.now)), true; });
       }},
      {"nodeagent_node_seconds_since_height_change",
       "Seconds since the node's height text last changed.",
       [](std::string& out, std::string_view name, const Node& node, S& c) {
         one(out, name, node,
             [&] { return appendFloat(out, secondsBetween(node.heightChangedAt, c.now)), true; });
       }},
      {"nodeagent_node_stale", "1 when no report arrived within -stale-after, else 0.",
       [](std::string& out, std::string_view name, const Node& node, S& c) {
         one(out, name, node, [&] {
           out += isStale(node.receivedAt, c.now, c.staleAfter) ? '1' : '0';
           return true;
         });
       }},
      {"nodeagent_node_duplicate_private_ip",
       "1 when the node_id reported from two private addresses within -stale-after.",
       [](std::string& out, std::string_view name, const Node& node, S& c) {
         one(out, name, node, [&] {
           out += duplicated(node, c.now, c.staleAfter) ? '1' : '0';
           return true;
         });
       }},
  };

  // Each family's samples stay together, as the format asks: one pass over the fleet each.
  struct Writer {
    Snapshot fleet;
    SampleContext context;
    std::size_t family = 0;
    bool headed = false;   // whether this family's HELP and TYPE lines are written
    std::size_t next = 0;  // the node to write next in this family
  };
  auto w = std::make_shared<Writer>();
  w->fleet = snapshot(now);
  w->context.now = now;
  w->context.staleAfter = options_.staleAfter;
  w->context.maxima = &w->fleet.maxima;

  return [w, pieceBytes](std::string& out) {
    const std::size_t until = out.size() + pieceBytes;
    const auto& nodes = w->fleet.nodes;
    while (w->family < std::size(kFamilies) && out.size() < until) {
      const Family& f = kFamilies[w->family];
      if (!w->headed) {
        w->headed = true;
        out += "# HELP ";
        out += f.name;
        out += ' ';
        out += f.help;
        out += "\n# TYPE ";
        out += f.name;
        out += " gauge\n";
      }
      for (; w->next < nodes.size() && out.size() < until; ++w->next)
        f.samples(out, f.name, *nodes[w->next], w->context);
      if (w->next == nodes.size()) {
        ++w->family;
        w->headed = false;
        w->next = 0;
      }
    }
    return w->family < std::size(kFamilies);
  };
}

}  // namespace nodeagent::collector
