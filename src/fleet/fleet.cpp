#include "fleet/fleet.hpp"

#include <algorithm>
#include <mutex>

#include "types/duration.hpp"
#include "types/json_writer.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {
namespace {

// Addresses remembered per node for the duplicate check; a node_id shared by more hosts than
// this is flagged all the same.
constexpr std::size_t kAddressesKept = 4;

// The address probe's fallback is no address: it never makes a duplicate.
constexpr std::string_view kUnknownAddress = "unknown";

// The lock for writing on the path of every report (its admission, its update once stored, an
// admission given back): each holds it for a microsecond or so, so a thread that finds it taken
// tries again a few times before it sleeps; a sleep costs the holder a futex wake as it lets
// go, and both a context switch, many times the wait.
std::unique_lock<std::shared_mutex> lockForReport(std::shared_mutex& mutex) {
  for (int i = 0; i < 100; ++i) {
    if (mutex.try_lock()) return std::unique_lock(mutex, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return std::unique_lock(mutex);
}

}  // namespace

Fleet::Fleet(FleetOptions options) : options_(std::move(options)), liveHeads_(options_.staleAfter) {
  if (!options_.groupBy.empty()) groupBy_.emplace(options_.groupBy);
  groupNames_.emplace_back();
  groupIndex_.emplace("", 0);
  order_ = makeOrder(*this);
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
  // The estimates add under 300 bytes to the object and 30 to a disk entry, and their samples
  // to /metrics.
  constexpr std::size_t kObject = 1100, kDiskEntry = 150, kSample = 100;
  // A disk's time to full is a fourth sample only while it fills, which the budget's room for
  // paths takes: a node whose disks all fill with paths of kilobytes is no real one.
  constexpr std::size_t kSingleFamilies = 10, kDiskFamilies = 3;
  // The estimates' nine samples (rate, syncing, catch-up, regressed, regressions, clock offset,
  // availability twice, one optional more) are charged without their node_id label, which the
  // node's ten other samples already pay for: a node at its budget with a long node_id passes
  // its share of /metrics by up to nine such labels.
  constexpr std::size_t kEstimateSamples = 9;
  // A node's place among its group's heads (its estimates are in the Entry and the Node, their
  // disks below).
  constexpr std::size_t kHeadBytes = 160;
  constexpr std::size_t kAddressBytes = 32 + 64;  // a kept address and its heap

  std::size_t memory = sizeof(Entry) + sizeof(Node) + 128 + 2 * heap(s.NodeID) + heap(s.PrivateIP) +
                       heap(s.PublicIP) + heap(s.Height) + addresses * kAddressBytes +
                       paths * sizeof(PathSeen) + kHeadBytes;
  std::size_t object = kObject + 2 * json(s.NodeID) + json(s.PrivateIP) * (1 + addresses) +
                       json(s.PublicIP) + json(s.Height);
  const std::size_t id = label(s.NodeID);
  std::size_t metrics = kSingleFamilies * (kSample + id) + kEstimateSamples * kSample;
  const std::size_t trendBytes =
      foresight::NodeForesight::bytesFor(1) - foresight::NodeForesight::bytesFor(0);
  for (std::size_t i = 0; i < s.DiskInfos.size(); ++i) {
    const DiskInfo& d = s.DiskInfos[i];
    memory += sizeof(DiskInfo) + heap(d.Path) + sizeof(foresight::DiskForecast);
    // A trend per path: a path listed twice is one disk.
    bool repeated = false;
    for (std::size_t j = 0; j < i && !repeated; ++j) repeated = s.DiskInfos[j].Path == d.Path;
    if (!repeated) memory += trendBytes;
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

void Fleet::foretell(Entry& entry, Node& node, const std::string& nodeId, bool taken) {
  if (!taken) return;
  entry.foresight.update(node.status, node.receivedAt, options_.foresight);
  node.foresight = entry.foresight.figures(node.status, node.receivedAt, options_.foresight);
  node.lagAtReport = liveHeads_.report(nodeId, node.group,
                                       foresight::heightForEstimates(node.height), node.receivedAt);
}

std::shared_ptr<Fleet::Node> Fleet::nextNode(const Node* old, NodeStatus status, Nanos receivedAt,
                                             const std::string& nodeId) {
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
  node->foresight = old->foresight;
  node->lagAtReport = old->lagAtReport;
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
  // Read before the node was forgotten.
  if (const auto f = forgotten_.find(id); f != forgotten_.end() && at <= f->second) return false;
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
  foretell(entry, *node, it->first, true);
  publish(entry, std::move(node), entry.paths.size());
  return true;
}

bool Fleet::prime(std::string_view nodeId, const store::History& history) {
  std::unique_lock lock(mutex_);
  const auto it = entries_.find(nodeId);
  if (it == entries_.end() || !it->second.node) return false;
  Entry& entry = it->second;
  const auto& settings = options_.foresight;
  entry.foresight = foresight::NodeForesight{};
  for (const store::Point& p : history.points)
    if (const auto h = foresight::heightForEstimates(p.heightNumber))
      entry.foresight.noteHeight(*h, p.time, settings);
  for (const store::DiskSeries& series : history.disks)
    for (const store::DiskPoint& p : series.points) {
      // A mean of byte counts: whole bytes are as exact as the line through them needs.
      if (!(p.free.mean >= 0) || !(p.total.mean >= 1) || p.free.mean > 1.8e19 ||
          p.total.mean > 1.8e19)
        continue;
      entry.foresight.noteDisk(series.path, p.time, static_cast<std::uint64_t>(p.free.mean),
                               static_cast<std::uint64_t>(p.total.mean), settings);
    }
  auto node = std::make_shared<Node>(*entry.node);
  foretell(entry, *node, it->first, true);
  publish(entry, std::move(node), entry.paths.size());
  return true;
}

AvailabilityShares::ByNode::ByNode(std::vector<value_type> shares) : shares_(std::move(shares)) {
  std::sort(shares_.begin(), shares_.end(),
            [](const value_type& a, const value_type& b) { return a.first < b.first; });
}

AvailabilityShares::Shares& AvailabilityShares::ByNode::operator[](std::string_view node) {
  const auto it =
      std::lower_bound(shares_.begin(), shares_.end(), node,
                       [](const value_type& a, std::string_view b) { return a.first < b; });
  if (it != shares_.end() && it->first == node) return it->second;
  return shares_.insert(it, value_type{std::string(node), Shares{}})->second;
}

AvailabilityShares::ByNode::const_iterator AvailabilityShares::ByNode::find(
    std::string_view node) const {
  const auto it =
      std::lower_bound(shares_.begin(), shares_.end(), node,
                       [](const value_type& a, std::string_view b) { return a.first < b; });
  return it != shares_.end() && it->first == node ? it : shares_.end();
}

const AvailabilityShares::Shares* AvailabilityShares::ByNode::find(std::string_view node,
                                                                   std::size_t& cursor) const {
  // Asked out of order: from the start.
  if (cursor > shares_.size() || (cursor > 0 && !(shares_[cursor - 1].first < node))) cursor = 0;
  // A few steps on, then a search of the rest.
  std::size_t i = cursor;
  for (const std::size_t steps = std::min(shares_.size(), cursor + 4);
       i < steps && shares_[i].first < node;)
    ++i;
  if (i < shares_.size() && shares_[i].first < node)
    i = static_cast<std::size_t>(
        std::lower_bound(shares_.begin() + static_cast<std::ptrdiff_t>(i), shares_.end(), node,
                         [](const value_type& a, std::string_view b) { return a.first < b; }) -
        shares_.begin());
  cursor = i;
  if (i < shares_.size() && shares_[i].first == node) {
    ++cursor;
    return &shares_[i].second;
  }
  return nullptr;
}

void Fleet::setAvailability(std::shared_ptr<const AvailabilityShares> shares) {
  std::unique_lock lock(mutex_);
  availability_ = std::move(shares);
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
  auto lock = lockForReport(mutex_);
  const auto it = entries_.find(nodeId);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  --entry.inFlight;
  settle(entry);
  if (!entry.node && entry.inFlight == 0) entries_.erase(it);
}

std::variant<Fleet::Admission, FleetRefusal> Fleet::admit(const NodeStatus& status, Nanos now) {
  using Kind = FleetRefusal::Kind;
  auto lock = lockForReport(mutex_);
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
  auto lock = lockForReport(mutex_);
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
  if (const auto f = forgotten_.find(it->first); f != forgotten_.end() && receivedAt <= f->second) {
    // Stored before the forget, published after it: not shown.
    settle(entry);
    if (!entry.node && entry.inFlight == 0) entries_.erase(it);
    return;
  }
  const Node* old = entry.node.get();
  auto node = nextNode(old, std::move(status), receivedAt, it->first);
  foretell(entry, *node, it->first, old == nullptr || node->receivedAt != old->receivedAt);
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
      liveHeads_.forget(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

bool Fleet::forget(const std::string& nodeId, Nanos at) {
  constexpr Nanos kKeepForgotten = 10 * 60 * store::kNanosPerSecond;
  std::unique_lock lock(mutex_);
  std::erase_if(forgotten_, [&](const auto& f) { return f.second < at - kKeepForgotten; });
  Nanos& kept = forgotten_[nodeId];
  kept = std::max(kept, at);
  const auto it = entries_.find(nodeId);
  if (it == entries_.end() || !it->second.node || it->second.node->receivedAt > at) return false;
  Entry& entry = it->second;
  entry.node.reset();
  entry.cost = 0;
  --stored_;
  settle(entry);  // with no report in flight, nothing stays charged
  if (entry.inFlight == 0) entries_.erase(it);
  return true;
}

std::optional<Nanos> Fleet::latestArrival(std::string_view nodeId) const {
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(nodeId);
  if (it == entries_.end() || !it->second.node) return std::nullopt;
  return it->second.node->receivedAt;
}

std::size_t Fleet::size() const {
  std::shared_lock lock(mutex_);
  return stored_;
}

std::size_t Fleet::bytes() const {
  std::shared_lock lock(mutex_);
  return charged_;
}

}  // namespace nodeagent::collector
