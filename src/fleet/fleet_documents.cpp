// The documents written from the fleet in memory (see fleet.hpp): GET /api/nodes, one node of
// it, and the per-node gauges of /metrics.

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "fleet/fleet.hpp"
#include "fleet/prometheus_text.hpp"
#include "fleet/staleness.hpp"
#include "types/height_text.hpp"
#include "types/json_writer.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent::collector {
namespace {

// Seconds with millisecond precision: enough for a view refreshed every few seconds, and short.
double secondsBetween(Nanos from, Nanos to) {
  // Dividing by 1e6 first gives milliseconds, which are rounded, then turned into seconds:
  // 1,234,567,890 ns becomes 1234.56789, then 1235, then 1.235. The result is negative when TO
  // lies before FROM.
  return std::round(static_cast<double>(to - from) / 1e6) / 1e3;
}

void appendFloat(std::string& out, double value) {
  if (!appendJsonFloat(out, value)) out += '0';  // parsed reports carry finite numbers only
}

// A time that can't be written becomes null, so the key before it still has a value and the
// document stays valid JSON.
void appendTime(std::string& out, const Time& time) {
  if (!appendJsonTime(out, time)) out += "null";  // years beyond 9999 can't be written
}

// A stale node's height is not in its group's maximum, so it may be above it.
std::uint64_t blocksBehind(std::uint64_t max, std::uint64_t height) {
  // The heights are unsigned, so the subtraction must not go below zero: with max 100 and height
  // 105 it would wrap to nearly 2^64, where this gives 0.
  return max > height ? max - height : 0;
}

// Whole seconds of a duration, or null.
void appendSeconds(std::string& out, const std::optional<Nanos>& d) {
  // Null and 0 mean different things here: null is no estimate, 0 is less than half a second left
  // (400 ms rounds to 0, 1.6 s to 2).
  if (!d)
    out += "null";
  else
    appendFloat(out, std::round(static_cast<double>(*d) / 1e9));
}

void appendOptionalFloat(std::string& out, const std::optional<double>& v) {
  if (!v)
    out += "null";
  else
    appendFloat(out, *v);
}

// A figure with a few digits: rates, shares and offsets are estimates.
double rounded(double v, double unit) { return std::round(v / unit) * unit + 0.0; }

}  // namespace

// The checks are in a deliberate order: no number, then stale, then no head. A stale node is
// answered before the head is looked at, so it keeps its last lag even when its whole group has
// gone silent and the head is empty.
std::optional<std::int64_t> Fleet::lagOf(const Node& node, const GroupHead& head, Nanos now,
                                         Nanos staleAfter) {
  if (!node.height) return std::nullopt;
  if (isStale(node.receivedAt, now, staleAfter)) return node.lagAtReport;
  // With heads gathered at the same NOW this doesn't happen for a current node, since noteHead has
  // counted the node itself; the check keeps the read of head.max below valid for any other head.
  if (!head.max) return std::nullopt;
  // Capped before the cast, because a difference of two unsigned 64-bit heights can be larger than
  // a signed one holds and would come out negative.
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(blocksBehind(*head.max, *node.height), INT64_MAX));
}

// The stale check isn't covered by the lag: lagOf gives a stale node its old lag, which may well
// be above zero. A true result also promises that lagOf has a value for the same arguments; the
// catch-up estimates read it on that promise.
bool Fleet::gainingOn(const Node& node, const GroupHead& head, Nanos now, Nanos staleAfter) {
  const auto lag = lagOf(node, head, now, staleAfter);
  return lag && *lag > 0 && !isStale(node.receivedAt, now, staleAfter) &&
         foresight::gaining(node.foresight.heightRate, head.rate);
}

// Addresses are kept after they fall out of use, so only those seen within the stale period count.
// With 30 s, addresses seen 5 s and 20 s ago make a duplicate; 5 s and 10 minutes ago are a node
// that changed its address.
bool Fleet::duplicated(const Node& node, Nanos now, Nanos staleAfter) {
  std::size_t recent = 0;
  for (const SeenAddress& a : node.addresses)
    if (!isStale(a.lastSeen, now, staleAfter)) ++recent;
  return recent > 1;
}

// Each node gets exactly one state, so the order of the tests decides: a silent node whose last
// height was a fetch error is "stale". With the default of 30 s a height is "stalled" once it has
// stood for more than 60 s.
std::string_view Fleet::stateOf(const Node& node, Nanos now, Nanos staleAfter) {
  if (isStale(node.receivedAt, now, staleAfter)) return "stale";
  if (isFetchError(node.status.Height)) return "fetch_error";
  // Only a number can stand still: "N/A" is a host without a node.
  if (node.height && now - node.heightChangedAt > kStalledFactor * staleAfter) return "stalled";
  return "current";
}

namespace {

// NODE among the heads of its group's current nodes at NOW.
template <class Node, class GroupHead>
void noteHead(std::vector<GroupHead>& heads, const Node& node, Nanos now, Nanos staleAfter) {
  // HEADS must already have an entry for each group number, as the group indexes it directly. A
  // stale node is left out, so a node that went silent at a great height doesn't make the rest of
  // its group look behind.
  if (!node.height || isStale(node.receivedAt, now, staleAfter)) return;
  GroupHead& h = heads[node.group];
  // Only a greater height replaces the head, so among nodes at the same height the first one
  // walked gives the rate. The fleet is walked in byte order of node_id, which keeps that choice
  // the same from one document to the next.
  if (!h.max || *node.height > *h.max) {
    h.max = node.height;
    h.rate = node.foresight.heightRate;
  }
}

// A piece's room, taken at once: one allocation for the answer (its connection keeps the piece's
// buffer from one piece to the next) rather than one per doubling, each copying the piece so far.
// The last node or sample of a piece passes its size by a node's share of it at most.
void reservePiece(std::string& out, std::size_t pieceBytes) {
  // With the default piece this asks for 1 MiB and 64 KiB beyond what OUT holds. The smaller of
  // the two sizes is added so that a tiny piece, say 100 bytes, reserves 200 and not a whole
  // node's budget.
  out.reserve(out.size() + pieceBytes + std::min(pieceBytes, kMaxNodeBytes));
}

}  // namespace

// Takes no lock itself: the caller must hold mutex_, shared at least. It walks the whole fleet, so
// call it once per document and not once per node. A group without a current numeric height keeps
// an empty head.
std::vector<Fleet::GroupHead> Fleet::groupHeads(Nanos now) const {
  std::vector<GroupHead> heads(groupNames_.size());
  for (const auto& [id, entry] : entries_)
    if (entry.node) noteHead(heads, *entry.node, now, options_.staleAfter);
  return heads;
}

// The heads need a full walk of their own before the first call of EACH, because a node can only
// be compared with its group once all the group's nodes have been seen. The shared lock is held
// until the last call returns, so a slow EACH holds up updates. Silent nodes are visited too, with
// the estimates of their last report.
void Fleet::forEachForesight(Nanos now, const ForesightVisitor& each) const {
  std::shared_lock lock(mutex_);
  const auto heads = groupHeads(now);
  for (const auto& [id, entry] : entries_) {
    const Node* node = entry.node.get();
    if (node == nullptr) continue;
    ForesightFacts f;
    const auto& figures = node->foresight;
    // Disks and their estimates are matched by position in the report, not by path, so both must
    // keep the same order.
    for (std::size_t d = 0; d < node->status.DiskInfos.size(); ++d)
      if (const auto in = figures.fullIn(d, now))
        f.disksFullIn.emplace_back(node->status.DiskInfos[d].Path, *in);
    f.drop = figures.dropAt(now, options_.foresight.dropHold);
    f.clockOffset = figures.clockOffset;
    f.heightRate = figures.heightRate;
    f.gaining = gainingOn(*node, heads[node->group], now, options_.staleAfter);
    each(id, std::move(f));
  }
}

// The callback only fills a local map, as it runs under the fleet's lock. The ids are keys of
// entries_ and so distinct: emplace never drops one.
std::unordered_map<std::string, ForesightFacts> Fleet::foresight(Nanos now) const {
  std::unordered_map<std::string, ForesightFacts> out;
  forEachForesight(
      now, [&](const std::string& id, ForesightFacts&& f) { out.emplace(id, std::move(f)); });
  return out;
}

// Nodes, group names and heads are taken under one lock, so a document's maxima agree with the
// nodes it lists. Copying the pointers is enough, since a published node is never changed and an
// update or a prune meanwhile leaves this one alive.
Fleet::Snapshot Fleet::snapshot(Nanos now) const {
  Snapshot copy;
  std::shared_lock lock(mutex_);
  // Sized before the walk, since noteHead indexes it by group number.
  copy.heads.resize(groupNames_.size());
  copy.groupNames = groupNames_;
  copy.availability = availability_;
  // stored_ counts the entries that have a node, which are the ones pushed below, so the vector is
  // allocated once.
  copy.nodes.reserve(stored_);
  // One walk of the fleet for both, under the lock.
  for (const auto& [id, entry] : entries_) {
    // An entry exists from its admission on, but has no node until its first report is stored.
    if (!entry.node) continue;
    noteHead(copy.heads, *entry.node, now, options_.staleAfter);
    copy.nodes.push_back(entry.node);
  }
  return copy;
}

// Reads nothing but its arguments, so it works both under the lock (appendNodeJson) and outside it
// on a snapshot (nodesJson). The state is handed in rather than worked out here, so that a caller
// who counts states counts the one that is shown.
void Fleet::appendNode(std::string& out, const Node& node, const NodeContext& c) {
  const NodeStatus& s = node.status;
  const Nanos now = c.now, staleAfter = c.staleAfter;
  const bool stale = isStale(node.receivedAt, now, staleAfter);
  const foresight::ForesightFigures& f = node.foresight;
  out += "{\"node_id\":";
  appendJsonString(out, s.NodeID);
  out += ",\"group\":";
  appendJsonString(out, c.group);
  out += ",\"received_at\":";
  appendTime(out, timeOfNanos(node.receivedAt));
  out += ",\"seconds_since_report\":";
  appendFloat(out, secondsBetween(node.receivedAt, now));
  out += ",\"stale\":";
  out += stale ? "true" : "false";
  out += ",\"state\":\"";
  out += c.state;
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
    out += ",\"full_in_seconds\":";
    appendSeconds(out, f.fullIn(d, now));
    out += '}';
  }
  out += "],\"private_ip\":";
  appendJsonString(out, s.PrivateIP);
  out += ",\"public_ip\":";
  appendJsonString(out, s.PublicIP);
  out += ",\"height\":";
  appendJsonString(out, s.Height);
  out += ",\"height_number\":";
  // The height is kept as text and as a number: "N/A" is shown as it came under "height" and as
  // null here.
  if (node.height)
    appendJsonUint(out, *node.height);
  else
    out += "null";
  out += ",\"height_changed_at\":";
  appendTime(out, timeOfNanos(node.heightChangedAt));
  // A height that is no number has no age; a stale node's is that of its last report.
  out += ",\"seconds_since_height_change\":";
  if (node.height)
    appendFloat(out, secondsBetween(node.heightChangedAt, stale ? node.receivedAt : now));
  else
    out += "null";
  out += ",\"height_lag\":";
  const auto lag = lagOf(node, c.head, now, staleAfter);
  if (lag)
    appendJsonInt(out, *lag);
  else
    out += "null";
  out += ",\"height_rate_per_minute\":";
  // Rounding to 0.01 makes 12.3456 into 12.35. A rate of -0.004 would round to negative zero; the
  // 0.0 that rounded() adds turns it into a plain 0.
  appendOptionalFloat(
      out, f.heightRate ? std::optional<double>(rounded(*f.heightRate, 0.01)) : std::nullopt);
  const bool gaining = gainingOn(node, c.head, now, staleAfter);
  out += ",\"syncing\":";
  out += gaining ? "true" : "false";
  out += ",\"catch_up_seconds\":";
  // lag is read only when gaining is true, which gainingOn allows only for a lag above zero.
  // Otherwise it may be empty.
  appendSeconds(out,
                gaining ? foresight::catchUpIn(*lag, f.heightRate, c.head.rate) : std::nullopt);
  out += ",\"height_regressed\":";
  // The object is there only while the drop still stands at NOW; the count that follows it remains
  // after the drop has passed.
  if (const auto drop = f.dropAt(now, c.dropHold)) {
    out += "{\"from\":";
    appendJsonInt(out, drop->from);
    out += ",\"to\":";
    appendJsonInt(out, drop->to);
    out += ",\"at\":";
    appendTime(out, timeOfNanos(drop->at));
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"height_regressions\":";
  appendJsonUint(out, f.drops);
  out += ",\"clock_offset_seconds\":";
  // Nanoseconds to seconds, kept to the millisecond: 1,234,567,890 ns is written as 1.235. The
  // sign is kept, positive for a host whose clock is ahead of the collector's.
  appendOptionalFloat(out, f.clockOffset ? std::optional<double>(rounded(
                                               static_cast<double>(*f.clockOffset) / 1e9, 0.001))
                                         : std::nullopt);
  out += ",\"availability_24h\":";
  // Null covers three cases: no look at the store yet, a node that look did not see, and a window
  // without a share. The steps of 1e-5 are fine enough for the longer window too, where one minute
  // of 10,080 is about 0.0001.
  appendOptionalFloat(out, c.availability != nullptr && c.availability->day
                               ? std::optional<double>(rounded(*c.availability->day, 1e-5))
                               : std::nullopt);
  out += ",\"availability_7d\":";
  appendOptionalFloat(out, c.availability != nullptr && c.availability->week
                               ? std::optional<double>(rounded(*c.availability->week, 1e-5))
                               : std::nullopt);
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
    // The first address is listed however old it is. As the list is kept most recent first, a
    // silent node still shows where it last reported from, while older addresses appear only if
    // they are recent.
    if (isStale(a.lastSeen, now, staleAfter) && !firstAddress) continue;
    if (!firstAddress) out += ',';
    firstAddress = false;
    appendJsonString(out, a.address);
  }
  out += "]}";
}

namespace {

// Null both when there is no availability at all and when it lacks this node. The pointer leads
// into ALL and is good only as long as ALL is kept.
const AvailabilityShares::Shares* sharesOf(const AvailabilityShares* all, const std::string& id) {
  if (all == nullptr) return nullptr;
  const auto it = all->nodes.find(id);
  return it == all->nodes.end() ? nullptr : &it->second;
}

}  // namespace

namespace {

// Each disk's fitted line from its first sample to its last, for the node page's disk chart.
void appendFreeTrends(std::string& out, const NodeStatus& s, const foresight::ForesightFigures& f) {
  // Writes one element per disk of the report, in its order, with a null line for a disk without a
  // fit, so that the reader can match the elements to disk_infos by position.
  out += '[';
  for (std::size_t d = 0; d < s.DiskInfos.size(); ++d) {
    if (d > 0) out += ',';
    // There may be fewer estimates than disks, hence the bound. The conditional makes a temporary
    // copy of the fit, which the const reference keeps alive to the end of this round.
    const auto& fit = d < f.disks.size() ? f.disks[d].fit : std::nullopt;
    out += "{\"path\":";
    appendJsonString(out, s.DiskInfos[d].Path);
    out += ",\"line\":";
    if (!fit) {
      out += "null}";
      continue;
    }
    out += "{\"from\":";
    appendTime(out, timeOfNanos(fit->from));
    out += ",\"to\":";
    appendTime(out, timeOfNanos(fit->to));
    out += ",\"free_from\":";
    // The line is straight, so its values at the two ends are all a chart needs. They are rounded
    // to whole bytes; the slope below keeps its sign, negative while free space shrinks.
    appendFloat(out, std::round(fit->freeAt(fit->from)));
    out += ",\"free_to\":";
    appendFloat(out, std::round(fit->freeAt(fit->to)));
    out += ",\"bytes_per_second\":";
    appendFloat(out, rounded(fit->slope, 0.001));
    out += "}}";
  }
  out += ']';
}

}  // namespace

// Unlike the whole-fleet documents this one is written under the shared lock: it is one node long,
// and the group name and the availability are used in place instead of being copied.
bool Fleet::appendNodeJson(std::string& out, std::string_view nodeId, Nanos now) const {
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(nodeId);
  // Returns before anything is appended, so on false OUT is as the caller left it and can take
  // another answer.
  if (it == entries_.end() || !it->second.node) return false;
  // All groups are walked for the sake of one node, because its lag and catch-up time depend on
  // its group's head at this moment.
  const auto heads = groupHeads(now);
  const Node& node = *it->second.node;
  out += "{\"generated_at\":";
  appendTime(out, timeOfNanos(now));
  out += ",\"stale_after_seconds\":";
  // Written with its fraction, so a limit of 2.5 s shows as 2.5, where the disk window below is
  // rounded to whole seconds.
  appendFloat(out, static_cast<double>(options_.staleAfter) / 1e9);
  out += ",\"disk_window_seconds\":";
  appendSeconds(out, options_.foresight.diskWindow);
  out += ",\"height_regressed_blocks\":";
  appendJsonInt(out, options_.foresight.dropBlocks);
  out += ",\"node\":";
  NodeContext c;
  c.group = groupNames_[node.group];
  c.head = heads[node.group];
  c.availability = sharesOf(availability_.get(), it->first);
  c.state = stateOf(node, now, options_.staleAfter);
  c.now = now;
  c.staleAfter = options_.staleAfter;
  c.dropHold = options_.foresight.dropHold;
  appendNode(out, node, c);
  out += ",\"free_trends\":";
  appendFreeTrends(out, node.status, node.foresight);
  out += '}';
  return true;
}

// The result holds the snapshot and its own place in it, and doesn't refer to the fleet again.
// Copies of it share one writer, so they continue the same document and must not be called at the
// same time. Stop at the first false: a further call would append the totals again. PIECE_BYTES
// must be above zero, or a fleet with nodes never gets past the head.
DocumentPieces Fleet::nodesJson(Nanos now, std::size_t pieceBytes) const {
  struct Writer {
    Snapshot fleet;
    Nanos now = 0;
    Nanos staleAfter = 0;
    Nanos dropHold = 0;
    std::size_t next = 0;  // the node to write next; before the first, the head is
    bool headWritten = false;
    std::size_t stale = 0, fetchError = 0, stalled = 0, current = 0;
    std::size_t sharesCursor = 0;  // the nodes' availability, walked in their order
  };
  auto w = std::make_shared<Writer>();
  w->fleet = snapshot(now);
  w->now = now;
  w->staleAfter = options_.staleAfter;
  w->dropHold = options_.foresight.dropHold;

  return [w, pieceBytes](std::string& out) {
    const Snapshot& fleet = w->fleet;
    const Nanos now = w->now, staleAfter = w->staleAfter;
    // Counted from what OUT already holds, as the caller may pass a buffer with something in it.
    const std::size_t until = out.size() + pieceBytes;
    reservePiece(out, pieceBytes);
    if (!w->headWritten) {
      w->headWritten = true;
      // Sizes are counted from the snapshot's nodes, stale ones included, so they add up to
      // node_count.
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
        // A group's number is its index, so a name without nodes keeps its place in the vector and
        // is only left out of the document. That is also why the comma depends on a flag and not
        // on g being above 0.
        if (groupSizes[g] == 0) continue;
        if (!firstGroup) out += ',';
        firstGroup = false;
        out += "{\"group\":";
        appendJsonString(out, fleet.groupNames[g]);
        out += ",\"nodes\":";
        appendJsonUint(out, groupSizes[g]);
        out += ",\"max_height\":";
        if (fleet.heads[g].max)
          appendJsonUint(out, *fleet.heads[g].max);
        else
          out += "null";
        out += ",\"head_rate_per_minute\":";
        appendOptionalFloat(out, fleet.heads[g].rate
                                     ? std::optional<double>(rounded(*fleet.heads[g].rate, 0.01))
                                     : std::nullopt);
        out += '}';
      }
      out += "],\"nodes\":[";
    }
    // The size is checked between nodes, so a node's object is never split. With pieces of 1000
    // bytes and nodes of 400, the third node starts at 800 and the piece ends at about 1200.
    for (; w->next < fleet.nodes.size() && out.size() < until; ++w->next) {
      const Node& node = *fleet.nodes[w->next];
      // Each node passes here once over all the pieces, so the four counts add up to the number of
      // nodes when the totals are written.
      const std::string_view state = stateOf(node, now, staleAfter);
      (state == "stale"         ? w->stale
       : state == "fetch_error" ? w->fetchError
       : state == "stalled"     ? w->stalled
                                : w->current)++;
      // Decided by the node's place in the fleet, not in the piece, so the comma is also right at
      // the start of a later piece.
      if (w->next > 0) out += ',';
      NodeContext c;
      c.group = fleet.groupNames[node.group];
      c.head = fleet.heads[node.group];
      // The cursor lives in the writer and so carries on from piece to piece. It relies on the
      // snapshot being in byte order of node_id, the order in which the shares are kept.
      if (fleet.availability)
        c.availability = fleet.availability->nodes.find(node.status.NodeID, w->sharesCursor);
      c.state = state;
      c.now = now;
      c.staleAfter = staleAfter;
      c.dropHold = w->dropHold;
      appendNode(out, node, c);
    }
    // The totals stand at the end because the states are counted while the nodes are written. They
    // follow in the same call as the last node, even if that node filled the piece.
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

DocumentPieces Fleet::prometheus(Nanos now, std::size_t pieceBytes) const {
  // What a /metrics sample of a node is written from, besides the node.
  struct SampleContext {
    Nanos now = 0;
    Nanos staleAfter = 0;
    Nanos dropHold = 0;
    const std::vector<GroupHead>* heads = nullptr;
    const AvailabilityShares* availability = nullptr;
    // Mutable because the sample functions get the context as const. Only the availability family
    // moves it, and that family walks the fleet once; a second family reading shares would need a
    // cursor of its own.
    mutable std::size_t sharesCursor = 0;  // its nodes, walked in their order
  };
  // One family: its samples for NODE, none when it has no value.
  struct Family {
    std::string_view name;
    std::string_view help;
    // A plain function pointer, so the functions in the table can't capture anything: whatever
    // they need beyond the node has to come through the context. In return the table is built once
    // and shared by all documents.
    void (*samples)(std::string& out, std::string_view name, const Node& node,
                    const SampleContext& c);
    std::string_view type = "gauge";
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
    // The name and labels are written before it is known whether there is a value. If there is
    // none, cutting OUT back to the mark removes the half line, so a missing value leaves no
    // sample rather than an empty or zero one.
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
      // Compares with every earlier disk of the report, which is cheap for the few dozen a report
      // holds. For "/", "/data", "/" the third is skipped, since it equals the first.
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
  // The order here is the order of the document. To add a family, add an entry: the writer below
  // takes names, help, type and samples from the table alone.
  static const Family kFamilies[] = {
      {"nodeagent_node_cpu_usage_percent", "CPU busy percentage in the latest report.",
       [](std::string& out, std::string_view name, const Node& node, S&) {
         // The comma operator makes the lambda return true after writing, which tells one() to
         // keep the line.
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
      {"nodeagent_node_disk_full_in_seconds",
       "Seconds until a line through the free bytes of the disk_filling window reaches zero; "
       "none while flat, freeing or unknown.",
       [](std::string& out, std::string_view name, const Node& node, S& c) {
         // Doesn't go through perDisk, which hands on the disk without its index and writes a line
         // for each path. Here the estimate is found by index and may be missing, so both are
         // checked before the line is begun. A repeated path is skipped even when its first
         // listing had no estimate.
         const auto& disks = node.status.DiskInfos;
         for (std::size_t d = 0; d < disks.size(); ++d) {
           bool repeated = false;
           for (std::size_t e = 0; e < d && !repeated; ++e)
             repeated = disks[e].Path == disks[d].Path;
           const auto in = node.foresight.fullIn(d, c.now);
           if (repeated || !in) continue;
           head(out, name, node);
           out += ",path=\"";
           appendPrometheusLabelValue(out, disks[d].Path);
           out += "\"} ";
           appendSeconds(out, in);
           out += '\n';
         }
       }},
      {"nodeagent_node_height", "The node's latest block number, when it is a number.",
       [](std::string& out, std::string_view name, const Node& node, S&) {
         one(out, name, node, [&] {
           if (!node.height) return false;
           appendJsonUint(out, *node.height);
           return true;
         });
       }},
      {"nodeagent_node_height_lag",
       "Blocks behind the highest height among the current nodes of the node's group.",
       [](std::string& out, std::string_view name, const Node& node, S& c) {
         one(out, name, node, [&] {
           const auto lag = lagOf(node, (*c.heads)[node.group], c.now, c.staleAfter);
           if (!lag) return false;
           appendJsonInt(out, *lag);
           return true;
         });
       }},
      {"nodeagent_node_height_rate_per_minute",
       "Blocks a minute over the last 10 minutes of the node's reports.",
       [](std::string& out, std::string_view name, const Node& node, S&) {
         one(out, name, node, [&] {
           if (!node.foresight.heightRate) return false;
           appendFloat(out, rounded(*node.foresight.heightRate, 0.01));
           return true;
         });
       }},
      {"nodeagent_node_syncing",
       "1 when the node lags its group's head and moves faster than it, else 0.",
       [](std::string& out, std::string_view name, const Node& node, S& c) {
         one(out, name, node, [&] {
           // Written for each node, with 0 also for a stale node or one without a height, so the
           // series has no gaps. The catch-up time below exists only while this is 1.
           out += gainingOn(node, (*c.heads)[node.group], c.now, c.staleAfter) ? '1' : '0';
           return true;
         });
       }},
      {"nodeagent_node_catch_up_seconds",
       "Seconds until a syncing node reaches its group's head at the difference of their rates.",
       [](std::string& out, std::string_view name, const Node& node, S& c) {
         one(out, name, node, [&] {
           const GroupHead& head = (*c.heads)[node.group];
           // Must come before the estimate: it guarantees that the lag read next has a value.
           if (!gainingOn(node, head, c.now, c.staleAfter)) return false;
           const auto in = foresight::catchUpIn(*lagOf(node, head, c.now, c.staleAfter),
                                                node.foresight.heightRate, head.rate);
           if (!in) return false;
           appendSeconds(out, in);
           return true;
         });
       }},
      {"nodeagent_node_height_regressed",
       "1 while the height stands more than height_regressed blocks below an earlier one.",
       [](std::string& out, std::string_view name, const Node& node, S& c) {
         one(out, name, node, [&] {
           out += node.foresight.dropAt(c.now, c.dropHold) ? '1' : '0';
           return true;
         });
       }},
      {"nodeagent_node_height_regressions_total",
       "Times the height went back by more than height_regressed blocks since the collector "
       "started.",
       [](std::string& out, std::string_view name, const Node& node, S&) {
         one(out, name, node, [&] { return appendJsonUint(out, node.foresight.drops), true; });
       },
       "counter"},
      {"nodeagent_node_clock_offset_seconds",
       "The host's clock minus the collector's: the median over the node's last reports of their "
       "stamp less their arrival.",
       [](std::string& out, std::string_view name, const Node& node, S&) {
         one(out, name, node, [&] {
           if (!node.foresight.clockOffset) return false;
           appendFloat(out, rounded(static_cast<double>(*node.foresight.clockOffset) / 1e9, 0.001));
           return true;
         });
       }},
      {"nodeagent_node_availability_ratio",
       "Share of the window's minutes (since first seen) with a report, by window.",
       [](std::string& out, std::string_view name, const Node& node, S& c) {
         // Up to two lines per node, so one() doesn't fit. A window without a share is left out on
         // its own, and the other is still written.
         if (c.availability == nullptr) return;
         const auto* shares = c.availability->nodes.find(node.status.NodeID, c.sharesCursor);
         if (shares == nullptr) return;
         for (const auto& [window, share] :
              {std::pair{"24h", shares->day}, std::pair{"7d", shares->week}}) {
           if (!share) continue;
           head(out, name, node);
           out += ",window=\"";
           out += window;
           out += "\"} ";
           appendFloat(out, rounded(*share, 1e-5));
           out += '\n';
         }
       }},
      {"nodeagent_node_seconds_since_report", "Seconds since the latest report arrived.",
       [](std::string& out, std::string_view name, const Node& node, S& c) {
         one(out, name, node,
             [&] { return appendFloat(out, secondsBetween(node.receivedAt, c.now)), true; });
       }},
      {"nodeagent_node_seconds_since_height_change",
       "Seconds since the node's height text last changed.",
       [](std::string& out, std::string_view name, const Node& node, S& c) {
         one(out, name, node, [&] {
           if (!node.height) return false;
           const bool stale = isStale(node.receivedAt, c.now, c.staleAfter);
           // The same rule as seconds_since_height_change in the JSON documents: the age stops
           // growing at a stale node's last report.
           appendFloat(out, secondsBetween(node.heightChangedAt, stale ? node.receivedAt : c.now));
           return true;
         });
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
  w->context.dropHold = options_.foresight.dropHold;
  // Points into the writer itself, which stays at one address because it is held by shared_ptr.
  // The availability pointer likewise stays valid because the snapshot beside it owns a share of
  // that object.
  w->context.heads = &w->fleet.heads;
  w->context.availability = w->fleet.availability.get();

  return [w, pieceBytes](std::string& out) {
    const std::size_t until = out.size() + pieceBytes;
    reservePiece(out, pieceBytes);
    const auto& nodes = w->fleet.nodes;
    // A piece can end in the middle of a family. The next call then finds the family, its headed
    // flag and the next node as they were left, and goes on without repeating the HELP and TYPE
    // lines.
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
        out += ' ';
        out += f.type;
        out += '\n';
      }
      // Each call adds whole lines or nothing, so a piece ends at the end of a line. Nodes without
      // a value add nothing, and the walk goes on past them within the same piece.
      for (; w->next < nodes.size() && out.size() < until; ++w->next)
        f.samples(out, f.name, *nodes[w->next], w->context);
      // Checked even when the piece is full, so a last family that ends exactly there returns
      // false at once instead of asking for one more, empty piece. With an empty fleet it holds
      // straight away, and each family still gets its HELP and TYPE lines.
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
