/*
 * Keeps each group's nodes sorted by height, so that a report reads its lag off the group's last
 * entry. Ranking entries point at key strings owned by marks_, so report and forget both take a
 * node out through unrank before its mark is changed or erased.
 */
#include "foresight/group_heads.hpp"

#include <algorithm>

namespace nodeagent::foresight {

void GroupHeads::unrank(Marks::iterator it) {
  Mark& m = it->second;
  if (!m.ranked) return;
  rankings_[m.group].erase({m.height, &it->first});
  m.ranked = false;
}

std::optional<std::int64_t> GroupHeads::report(std::string_view node, std::size_t group,
                                               std::optional<std::int64_t> height, Nanos at) {
  auto it = marks_.find(node);
  if (it == marks_.end()) {
    if (!height) return std::nullopt;
    it = marks_.emplace(std::string(node), Mark{}).first;
  }
  // The old entry is found by the mark's old height and group, so this comes before either is
  // overwritten.
  unrank(it);
  if (!height) {
    marks_.erase(it);
    return std::nullopt;
  }
  if (rankings_.size() <= group) rankings_.resize(group + 1);
  Ranking& ranking = rankings_[group];
  it->second = Mark{*height, at, group, true};
  ranking.insert({*height, &it->first});
  // Heads that went silent give way to the next, until one reported within -stale-after.
  while (true) {
    // With staleAfter_ zero or more the ranking can't run empty here: the entry just inserted has
    // age 0 and ends the loop.
    const auto top = std::prev(ranking.end());
    const auto head = marks_.find(*top->second);
    if (static_cast<__int128>(at) - head->second.at <= staleAfter_) {
      return std::max<std::int64_t>(0, top->first - *height);
    }
    unrank(head);
  }
}

void GroupHeads::forget(std::string_view node) {
  const auto it = marks_.find(node);
  if (it == marks_.end()) return;
  unrank(it);
  marks_.erase(it);
}

}  // namespace nodeagent::foresight
