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
  return std::round(static_cast<double>(to - from) / 1e6) / 1e3;
}

void appendFloat(std::string& out, double value) {
  if (!appendJsonFloat(out, value)) out += '0';  // parsed reports carry finite numbers only
}

void appendTime(std::string& out, const Time& time) {
  if (!appendJsonTime(out, time)) out += "null";  // years beyond 9999 can't be written
}

}  // namespace

bool Fleet::duplicated(const Node& node, Nanos now, Nanos staleAfter) {
  std::size_t recent = 0;
  for (const SeenAddress& a : node.addresses)
    if (!isStale(a.lastSeen, now, staleAfter)) ++recent;
  return recent > 1;
}

std::string_view Fleet::stateOf(const Node& node, Nanos now, Nanos staleAfter) {
  if (isStale(node.receivedAt, now, staleAfter)) return "stale";
  if (isFetchError(node.status.Height)) return "fetch_error";
  // Only a number can stand still: "N/A" is a host without a node.
  if (node.height && now - node.heightChangedAt > kStalledFactor * staleAfter) return "stalled";
  return "current";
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
