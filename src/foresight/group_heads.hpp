#pragma once
// The head of each group as reports arrive: the highest height among the group's nodes that
// reported within -stale-after of the latest report. Each report is told its lag behind the
// head at the moment it came, which is what a node that then goes silent keeps showing: its
// lag as of its last report, not one that grows with every block of the live fleet.
//
// A node whose report is older than -stale-after leaves its group's ranking when it reaches the
// top (lazily: the ones below the top are not looked at), and comes back with its next report.
// Each report costs a few lookups in an ordered set of its group, whatever the fleet's size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/report_store.hpp"

namespace nodeagent::foresight {

using store::Nanos;

class GroupHeads {
 public:
  explicit GroupHeads(Nanos staleAfter) : staleAfter_(staleAfter) {}
  GroupHeads(const GroupHeads&) = delete;
  GroupHeads& operator=(const GroupHeads&) = delete;

  // NODE of GROUP reported HEIGHT (none: not a number) at AT: its lag behind the group's head
  // then (0 for the head itself); none without a height of its own.
  std::optional<std::int64_t> report(std::string_view node, std::size_t group,
                                     std::optional<std::int64_t> height, Nanos at);
  // A node no longer in the fleet.
  void forget(std::string_view node);

  std::size_t nodes() const { return marks_.size(); }

 private:
  struct Mark {
    std::int64_t height = 0;
    Nanos at = 0;
    std::size_t group = 0;
    bool ranked = false;  // in its group's ranking
  };
  using Ranking = std::set<std::pair<std::int64_t, const std::string*>>;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Marks = std::unordered_map<std::string, Mark, Hash, std::equal_to<>>;

  void unrank(Marks::iterator it);

  const Nanos staleAfter_;
  Marks marks_;                    // element addresses stay put as the map grows
  std::vector<Ranking> rankings_;  // per group, by height
};

}  // namespace nodeagent::foresight
