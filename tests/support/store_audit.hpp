#pragma once
// Holds a collector's store to what its clients were told: every report acknowledged with 200 is
// there, whole (its bytes as sent and every disk entry), and nothing is there that was never sent.
// Read through a store handle of its own, as the next collector would.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "store/report_store.hpp"
#include "support/report_load.hpp"

namespace nodeagent::test {

// Returns how many reports the store holds for the load's nodes.
inline std::size_t auditStore(const std::string& location,
                              const std::map<std::string, std::uint64_t>& sent,
                              const std::map<std::string, std::set<std::uint64_t>>& acknowledged) {
  auto store = store::openStore(location);
  EXPECT_TRUE(store) << store.error();
  if (!store) return 0;
  std::size_t total = 0;
  for (const auto& [node, last] : sent) {
    auto reports = (*store)->reports(node, 0, std::numeric_limits<store::Nanos>::max(),
                                     store::kMaxPointsLimit);
    EXPECT_TRUE(reports) << reports.error();
    if (!reports) continue;
    EXPECT_LT(reports->size(), store::kMaxPointsLimit) << node << ": the audit saw only a part";
    std::set<std::uint64_t> stored;
    for (const store::Report& r : *reports) {
      const std::uint64_t height = std::stoull("0" + r.status.Height);
      EXPECT_TRUE(height >= 1 && height <= last)
          << node << ": never sent height " << r.status.Height;
      EXPECT_TRUE(stored.insert(height).second) << node << ": height " << height << " stored twice";
      EXPECT_EQ(r.body, loadBody(node, height)) << node << " " << height;
      EXPECT_EQ(r.status.DiskInfos, loadStatus(node, height).DiskInfos) << node << " " << height;
      EXPECT_EQ(r.status.MemoryFree, loadStatus(node, height).MemoryFree) << node << " " << height;
    }
    std::size_t missing = 0;
    const auto it = acknowledged.find(node);
    if (it != acknowledged.end()) {
      for (const std::uint64_t h : it->second) {
        if (!stored.count(h) && ++missing <= 5)
          ADD_FAILURE() << node << ": height " << h << " was acknowledged but is not in the store";
      }
    }
    EXPECT_EQ(missing, 0u) << node << ": acknowledged reports lost";
    total += stored.size();
  }
  return total;
}

inline std::size_t auditStore(const std::string& location, const ReportLoad& load) {
  return auditStore(location, load.sent(), load.acknowledged());
}

}  // namespace nodeagent::test
