// GET /api/fleet's order of the fleet (see fleet.hpp, fleet_query.hpp).
//
// A query is answered from a sorted order of the fleet taken at most orderMaxAge ago and shared
// by every query of the same column and direction, not from a sort per request nor from indexes
// kept per column on each publish: the state of a node (stale, not moving) and its lag change
// with time alone, with no report to update an index by, and an index per column would cost
// every node a tree node per column. One order costs a sort of the fleet's keys (measured by
// bench/fleet_query_bench.cpp), paid at most once per period per column whatever the number of
// tabs; a page of a fresh order costs its rows alone. A filter's matches are kept with the order
// they came from, so every refresh of one filtered view within the period shares one scan, and
// the filters asked lately are matched again with each new order of their column.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "fleet/fleet.hpp"
#include "fleet/staleness.hpp"
#include "types/json_writer.hpp"
#include "types/log.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent::collector {
namespace {

// States by rank, worst last, as the page ranks them; their labels are what the filter matches.
struct StateName {
  std::string_view name;
  std::string_view label;
  unsigned bit;
};
constexpr StateName kStates[] = {
    {"current", "current", kStateCurrent},
    {"stalled", "height not moving", kStateStalled},
    {"fetch_error", "fetch error", kStateFetchError},
    {"stale", "stale", kStateStale},
};

std::uint8_t rankOf(std::string_view state) {
  for (std::uint8_t r = 0; r < std::size(kStates); ++r)
    if (kStates[r].name == state) return r;
  return 0;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether HAY holds NEEDLE (already folded), ASCII letters without case.
bool holds(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  const char first = needle[0];
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (fold(hay[i]) != first) continue;
    std::size_t j = 1;
    while (j < needle.size() && fold(hay[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string foldedNeedle(std::string_view filter) {
  while (!filter.empty() && blank(filter.front())) filter.remove_prefix(1);
  while (!filter.empty() && blank(filter.back())) filter.remove_suffix(1);
  std::string out(filter);
  for (char& c : out) c = fold(c);
  return out;
}

void appendSeconds(std::string& out, Nanos span) {
  if (!appendJsonFloat(out, static_cast<double>(span) / 1e9)) out += '0';
}

}  // namespace

std::optional<unsigned> fleetStateBit(std::string_view name) {
  for (const StateName& s : kStates)
    if (s.name == name) return s.bit;
  return std::nullopt;
}

class Fleet::Order {
 public:
  explicit Order(const Fleet& fleet) : fleet_(fleet) {}
  ~Order();
  Order(const Order&) = delete;
  Order& operator=(const Order&) = delete;

  void answer(std::string& out, const FleetQuery& query, Nanos now);

  // A node's sort key: compared member by member, then by node_id.
  struct Key {
    double a = 0, b = 0, c = 0;
    std::string_view text = {};
    auto operator<=>(const Key&) const = default;
  };
  // What a key is made from besides the node.
  struct Facts {
    std::uint8_t rank;    // of kStates
    double lag;           // -1: none
    double fullIn;        // the soonest disk's time to full in seconds; infinity: none
    double availability;  // over 7 d; 2: none, after every figure
    double sinceChange;   // the height's age in seconds as the page shows it; -1: none
  };
  struct Column {
    std::string_view name;
    Key (*key)(const Node& node, const Facts& facts);
  };
  static const Column kColumns[];

 private:
  // The fleet at one moment with what every order of it shares.
  struct Base {
    Nanos at = 0;
    Nanos staleAfter = 0;
    Snapshot fleet;                  // nodes in byte order of their node_id
    std::vector<std::uint8_t> rank;  // each node's state, of kStates
    std::array<std::size_t, std::size(kStates)> counts{};
  };
  // A base sorted by one column one way, and the filters asked of it.
  struct Ordered {
    std::shared_ptr<const Base> base;
    std::chrono::steady_clock::time_point made;
    std::vector<std::uint32_t> rows;  // indexes into base->fleet.nodes
    struct Filtered {
      std::string needle;
      unsigned states;
      std::shared_ptr<const std::vector<std::uint32_t>> rows;
      std::chrono::steady_clock::time_point asked;  // the latest query's
    };
    std::mutex mutex;
    std::vector<Filtered> filtered;  // the latest few, newest last
  };
  // Filters kept per order: a few tabs' views at once, each a vector of matches at most.
  static constexpr std::size_t kFiltersKept = 8;
  using Steady = std::chrono::steady_clock;
  // The filters a new order of a column matches again before any query asks: those asked of
  // the order it replaces within a refresh or so (the page asks every 3 s), the latest few, so
  // that a filtered view's refresh finds its matches ready too while a burst of typing costs
  // the next orders a few scans at most.
  static constexpr Steady::duration kFilterCarried = std::chrono::seconds(5);
  static constexpr std::size_t kFiltersCarried = 4;

  // A column not asked for this long is no longer kept: its tabs were closed.
  static constexpr Steady::duration kKeptWhileAsked = std::chrono::seconds(10);

  // Whether an order taken at AT serves a query at NOW; whether the keeper takes it again.
  // (The keeper's clock may run a little ahead of a caller's: an order is fresh either side.)
  bool fresh(Nanos at, Nanos now) const {
    const Nanos age = fleet_.options_.orderMaxAge;
    return now - at < age && at - now < age;
  }
  bool due(Nanos at, Nanos now) const {
    return now < at || now - at >= fleet_.options_.orderMaxAge / 2;
  }
  std::shared_ptr<Ordered> ordered(std::size_t slot, Nanos now);
  // Takes SLOT's order at NOW, with build_ held.
  std::shared_ptr<Ordered> build(std::size_t slot, Nanos now);
  std::shared_ptr<const Base> freshBase(Nanos now);  // with build_ held
  // The keeper's thread: takes again the orders asked for lately, as they come due.
  void keep();
  static std::shared_ptr<const std::vector<std::uint32_t>> filter(
      Ordered& ordered, const std::string& needle, unsigned states,
      Steady::time_point asked = Steady::now());

  const Fleet& fleet_;
  std::mutex mutex_;  // base_ and slots_
  std::mutex build_;  // one order built at a time
  std::shared_ptr<const Base> base_;
  std::vector<std::shared_ptr<Ordered>> slots_;  // two per column: ascending, descending
  std::vector<Steady::time_point> asked_;        // per slot: the latest query's
  // The latest query's NOW and when it came: the keeper's clock follows the callers'.
  Nanos lastNow_ = 0;
  Steady::time_point lastNowAt_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread keeper_;  // started by the first query
};

// The sort keys, column by column: the fleet page's columns, and the default order. A new
// column is one line here; ties are broken by node_id, and descending reverses the key alone.
const Fleet::Order::Column Fleet::Order::kColumns[] = {
    {kWorstFirst,
     [](const Node&, const Facts& f) {
       return Key{-double(f.rank), -f.lag, -f.sinceChange};
     }},
    {"node_id", [](const Node& n, const Facts&) { return Key{.text = n.status.NodeID}; }},
    {"state", [](const Node&, const Facts& f) { return Key{.a = double(f.rank)}; }},
    {"height",
     [](const Node& n, const Facts&) { return Key{.a = n.height ? double(*n.height) : -1}; }},
    {"lag", [](const Node&, const Facts& f) { return Key{.a = f.lag}; }},
    {"since_change", [](const Node&, const Facts& f) { return Key{.a = f.sinceChange}; }},
    {"cpu", [](const Node& n, const Facts&) { return Key{.a = n.status.CPUUsage}; }},
    {"memory", [](const Node& n, const Facts&) { return Key{.a = n.status.MemoryUsage}; }},
    {"disk",
     [](const Node& n, const Facts&) {
       double fullest = -1;
       for (const DiskInfo& d : n.status.DiskInfos) fullest = std::max(fullest, d.UsedPercent);
       return Key{.a = fullest};
     }},
    // Soonest first; disks without a forecast after every forecast.
    {"full_in", [](const Node&, const Facts& f) { return Key{.a = f.fullIn}; }},
    {"availability", [](const Node&, const Facts& f) { return Key{.a = f.availability}; }},
    {"private_ip", [](const Node& n, const Facts&) { return Key{.text = n.status.PrivateIP}; }},
    {"public_ip", [](const Node& n, const Facts&) { return Key{.text = n.status.PublicIP}; }},
    {"received", [](const Node& n, const Facts&) { return Key{.a = double(n.receivedAt)}; }},
};

std::span<const std::string_view> Fleet::sortColumns() {
  static const auto names = [] {
    std::vector<std::string_view> out;
    for (const Order::Column& c : Order::kColumns) out.push_back(c.name);
    return out;
  }();
  return names;
}

std::shared_ptr<Fleet::Order> Fleet::makeOrder(const Fleet& fleet) {
  return std::make_shared<Order>(fleet);
}

std::shared_ptr<const Fleet::Order::Base> Fleet::Order::freshBase(Nanos now) {
  {
    std::lock_guard lock(mutex_);
    if (base_ && !due(base_->at, now)) return base_;
  }
  auto base = std::make_shared<Base>();
  base->at = now;
  base->staleAfter = fleet_.options_.staleAfter;
  base->fleet = fleet_.snapshot(now);
  base->rank.reserve(base->fleet.nodes.size());
  for (const auto& node : base->fleet.nodes) {
    const std::uint8_t r = rankOf(stateOf(*node, now, base->staleAfter));
    base->rank.push_back(r);
    ++base->counts[r];
  }
  std::lock_guard lock(mutex_);
  base_ = base;
  return base;
}

Fleet::Order::~Order() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (keeper_.joinable()) keeper_.join();
}

std::shared_ptr<Fleet::Order::Ordered> Fleet::Order::ordered(std::size_t slot, Nanos now) {
  std::shared_ptr<Ordered> previous;
  {
    std::lock_guard lock(mutex_);
    if (slots_.empty()) {
      slots_.resize(2 * std::size(kColumns));
      asked_.resize(slots_.size());
    }
    asked_[slot] = Steady::now();
    lastNow_ = now;
    lastNowAt_ = asked_[slot];
    if (!keeper_.joinable() && fleet_.options_.orderMaxAge > 0 && !stopping_)
      keeper_ = std::thread([this] { keep(); });
    previous = slots_[slot];
    if (previous && fresh(previous->base->at, now)) return previous;
  }
  // One order is built at a time; while one is, a query of a column already ordered takes the
  // order it has rather than wait.
  std::unique_lock lock(build_, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (previous) return previous;
    lock.lock();
    std::lock_guard slots(mutex_);
    if (slots_[slot] && fresh(slots_[slot]->base->at, now)) return slots_[slot];
  }
  return build(slot, now);
}

void Fleet::Order::keep() {
  // The thread's one exception boundary: only an allocation can throw here. Without the
  // keeper, queries take their orders themselves.
  try {
    std::unique_lock lock(mutex_);
    const auto every =
        std::chrono::nanoseconds(std::max<Nanos>(fleet_.options_.orderMaxAge / 4, 1));
    while (!stopping_) {
      wake_.wait_for(lock, every);
      if (stopping_) break;
      const Steady::time_point at = Steady::now();
      const Nanos now = lastNow_ + std::chrono::nanoseconds(at - lastNowAt_).count();
      std::vector<std::size_t> dueSlots;
      // An order holds a pointer to every node as it was: one no tab asked for lately is let
      // go, so that it keeps no replaced node alive (let go here, outside the lock).
      std::vector<std::shared_ptr<Ordered>> unasked;
      std::shared_ptr<const Base> oldBase;
      for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
        if (!slots_[slot]) continue;
        if (at - asked_[slot] >= kKeptWhileAsked) unasked.push_back(std::move(slots_[slot]));
        // Asked for since it was made: a tab still shows it, and will ask again.
        else if (asked_[slot] > slots_[slot]->made && due(slots_[slot]->base->at, now))
          dueSlots.push_back(slot);
      }
      if (base_ && due(base_->at, now)) oldBase = std::move(base_);
      lock.unlock();
      unasked.clear();
      oldBase.reset();
      for (const std::size_t slot : dueSlots) {
        std::lock_guard building(build_);
        build(slot, now);
      }
      lock.lock();
    }
  } catch (const std::exception& e) {
    logLine(std::string("Fleet order keeper stopped: ") + e.what());
  }
}

std::shared_ptr<Fleet::Order::Ordered> Fleet::Order::build(std::size_t slot, Nanos now) {
  auto base = freshBase(now);
  const Column& column = kColumns[slot / 2];
  const bool descending = slot % 2 == 1;
  const auto& nodes = base->fleet.nodes;
  std::vector<std::pair<Key, std::uint32_t>> keys;
  keys.reserve(nodes.size());
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    const Node& node = *nodes[i];
    const auto lag = lagOf(node, base->fleet.heads[node.group], base->at, base->staleAfter);
    double fullIn = std::numeric_limits<double>::infinity();
    for (std::size_t d = 0; d < node.status.DiskInfos.size(); ++d)
      if (const auto in = node.foresight.fullIn(d, base->at))
        fullIn = std::min(fullIn, static_cast<double>(*in) / 1e9);
    double availability = 2;
    if (const AvailabilityShares* shares = base->fleet.availability.get()) {
      if (const auto it = shares->nodes.find(node.status.NodeID);
          it != shares->nodes.end() && it->second.week)
        availability = *it->second.week;
    }
    // A stale node's height age is frozen at its last report, as the documents show it.
    const Nanos ageAt =
        isStale(node.receivedAt, base->at, base->staleAfter) ? node.receivedAt : base->at;
    const double sinceChange =
        node.height ? static_cast<double>(ageAt - node.heightChangedAt) / 1e9 : -1;
    keys.emplace_back(column.key(node, Facts{base->rank[i], lag ? double(*lag) : -1, fullIn,
                                             availability, sinceChange}),
                      i);
  }
  // Node_ids are in byte order already: the index breaks ties.
  if (descending)
    std::sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
      return x.first != y.first ? y.first < x.first : x.second < y.second;
    });
  else
    std::sort(keys.begin(), keys.end());
  auto order = std::make_shared<Ordered>();
  order->base = std::move(base);
  order->made = Steady::now();
  order->rows.reserve(keys.size());
  for (const auto& k : keys) order->rows.push_back(k.second);
  std::shared_ptr<Ordered> previous;
  {
    std::lock_guard lock(mutex_);
    previous = slots_[slot];
  }
  if (previous) {
    std::vector<Ordered::Filtered> carried;
    {
      std::lock_guard lock(previous->mutex);
      const Steady::time_point since = Steady::now() - kFilterCarried;
      for (const auto& f : previous->filtered)
        if (f.asked >= since) carried.push_back(Ordered::Filtered{f.needle, f.states, {}, f.asked});
    }
    std::sort(carried.begin(), carried.end(),
              [](const auto& a, const auto& b) { return a.asked < b.asked; });
    if (carried.size() > kFiltersCarried)
      carried.erase(carried.begin(), carried.end() - kFiltersCarried);
    for (const auto& f : carried) filter(*order, f.needle, f.states, f.asked);
  }
  std::lock_guard lock(mutex_);
  slots_[slot] = order;
  return order;
}

std::shared_ptr<const std::vector<std::uint32_t>> Fleet::Order::filter(Ordered& ordered,
                                                                       const std::string& needle,
                                                                       unsigned states,
                                                                       Steady::time_point asked) {
  std::lock_guard lock(ordered.mutex);
  for (auto& f : ordered.filtered)
    if (f.needle == needle && f.states == states) {
      f.asked = std::max(f.asked, asked);
      return f.rows;
    }
  const Base& base = *ordered.base;
  auto rows = std::make_shared<std::vector<std::uint32_t>>();
  for (const std::uint32_t i : ordered.rows) {
    const std::uint8_t rank = base.rank[i];
    if (states != 0 && (states & kStates[rank].bit) == 0) continue;
    if (!needle.empty()) {
      const Node& node = *base.fleet.nodes[i];
      const NodeStatus& s = node.status;
      bool found = holds(s.NodeID, needle) || holds(kStates[rank].label, needle) ||
                   holds(s.Height, needle) || holds(s.PrivateIP, needle) ||
                   holds(s.PublicIP, needle) || holds(base.fleet.groupNames[node.group], needle) ||
                   (gainingOn(node, base.fleet.heads[node.group], base.at, base.staleAfter) &&
                    holds("syncing", needle));
      for (std::size_t d = 0; !found && d < s.DiskInfos.size(); ++d)
        found = holds(s.DiskInfos[d].Path, needle);
      if (!found) continue;
    }
    rows->push_back(i);
  }
  if (ordered.filtered.size() >= kFiltersKept) ordered.filtered.erase(ordered.filtered.begin());
  ordered.filtered.push_back(Ordered::Filtered{needle, states, rows, asked});
  return rows;
}

void Fleet::Order::answer(std::string& out, const FleetQuery& query, Nanos now) {
  std::size_t column = 0;
  while (column < std::size(kColumns) && kColumns[column].name != query.sort) ++column;
  if (column == std::size(kColumns)) column = 0;  // the caller checked the name
  const auto order = ordered(2 * column + (query.descending ? 1 : 0), now);
  const Base& base = *order->base;
  const std::string needle = foldedNeedle(query.filter);
  std::shared_ptr<const std::vector<std::uint32_t>> filtered;
  if (!needle.empty() || query.states != 0) filtered = filter(*order, needle, query.states);
  const std::vector<std::uint32_t>& rows = filtered ? *filtered : order->rows;

  out += "{\"generated_at\":";
  if (!appendJsonTime(out, timeOfNanos(base.at))) out += "null";
  out += ",\"stale_after_seconds\":";
  appendSeconds(out, base.staleAfter);
  out += ",\"stalled_after_seconds\":";
  appendSeconds(out, kStalledFactor * base.staleAfter);
  out += ",\"sort\":";
  appendJsonString(out, kColumns[column].name);
  out += query.descending ? ",\"order\":\"desc\"" : ",\"order\":\"asc\"";
  out += ",\"offset\":";
  appendJsonUint(out, query.offset);
  out += ",\"limit\":";
  appendJsonUint(out, query.limit);
  out += ",\"matched\":";
  appendJsonUint(out, rows.size());
  out += ",\"totals\":{\"nodes\":";
  appendJsonUint(out, base.fleet.nodes.size());
  for (std::size_t r = std::size(kStates); r-- > 0;) {
    out += ",\"";
    out += kStates[r].name;
    out += "\":";
    appendJsonUint(out, base.counts[r]);
  }
  out += "},\"nodes\":[";
  const std::size_t start = std::min(query.offset, rows.size());
  const std::size_t end = start + std::min(query.limit, rows.size() - start);
  for (std::size_t k = start; k < end; ++k) {
    const std::uint32_t i = rows[k];
    const Node& node = *base.fleet.nodes[i];
    if (k > start) out += ',';
    NodeContext c;
    c.group = base.fleet.groupNames[node.group];
    c.head = base.fleet.heads[node.group];
    if (const AvailabilityShares* shares = base.fleet.availability.get()) {
      if (const auto it = shares->nodes.find(node.status.NodeID); it != shares->nodes.end())
        c.availability = &it->second;
    }
    c.state = kStates[base.rank[i]].name;
    c.now = base.at;
    c.staleAfter = base.staleAfter;
    c.dropHold = fleet_.options_.foresight.dropHold;
    appendNode(out, node, c);
  }
  out += "]}";
}

void Fleet::appendQueryJson(std::string& out, const FleetQuery& query, Nanos now) const {
  order_->answer(out, query, now);
}

}  // namespace nodeagent::collector
