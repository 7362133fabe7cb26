// GET /api/fleet over 10,000 and 100,000 nodes: what one query costs a serving thread (CPU time
// of the calling thread) when the order it needs is fresh, when it must be taken again, and when
// a filter is new; and the bytes of one page. Printed beside the targets, one line per figure.
//
//   bench_fleet_query [NODES...]     (default: 10000 100000)

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fleet/fleet.hpp"

namespace nodeagent::collector {
namespace {

constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kT0 = 1'760'000'000 * kSecond;

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// As the browser test's seeded fleet: three regions, mixed states, one disk.
NodeStatus status(std::size_t n) {
  NodeStatus s;
  char id[64];
  std::snprintf(id, sizeof id, "%s-%05zu",
                n % 3 == 0   ? "eu-west"
                : n % 3 == 1 ? "us-east"
                             : "ap-south",
                n);
  s.NodeID = id;
  s.CPUUsage = static_cast<double>(n * 731 % 10000) / 100;
  s.MemoryUsage = static_cast<double>(n * 377 % 9500) / 100;
  s.MemoryTotal = 16ull << 30;
  s.MemoryFree = 8ull << 30;
  s.DiskInfos = {{"/", static_cast<double>(n * 193 % 9900) / 100, 500ull << 30, 200ull << 30}};
  s.PrivateIP = "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) +
                "." + std::to_string(n % 256);
  s.PublicIP = "198.51." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256);
  s.Height =
      n % 97 == 0 ? "fetch error:timeout" : std::to_string(21'000'000 - (n % 11 == 0 ? n % 50 : 0));
  s.Timestamp = Time{1760000000, 0, 0};
  return s;
}

struct Figure {
  double medianMs = 0, maxMs = 0;
  std::size_t bytes = 0;
};

// Runs QUERY ROUNDS times at times AT(round), each on the calling thread.
template <class At>
Figure measure(const Fleet& fleet, const FleetQuery& query, int rounds, At at) {
  std::vector<double> ms;
  std::string out;
  for (int r = 0; r < rounds; ++r) {
    out.clear();
    const double began = threadCpuMs();
    fleet.appendQueryJson(out, query, at(r));
    ms.push_back(threadCpuMs() - began);
  }
  std::sort(ms.begin(), ms.end());
  return Figure{ms[ms.size() / 2], ms.back(), out.size()};
}

void run(std::size_t nodes) {
  FleetOptions options;
  options.staleAfter = 30 * kSecond;
  options.groupBy = "^([a-z]+)-";
  options.maxNodes = nodes;
  Fleet fleet(options);
  for (std::size_t n = 0; n < nodes; ++n)
    fleet.update(status(n), kT0 - (n % 50 == 0 ? 3600 : n % 10) * kSecond);
  const Nanos now = kT0;
  constexpr int kRounds = 15;
  constexpr Nanos kPeriod = kFleetOrderMaxAge;

  FleetQuery page;  // the page's first view: worst first, 100 rows
  // Every round a period later: the order is taken again each time.
  const Figure taken = measure(fleet, page, kRounds, [&](int r) { return now + r * kPeriod; });
  FleetQuery cpu = page;
  cpu.sort = "cpu";
  const Figure sortChange =
      measure(fleet, cpu, kRounds, [&](int r) { return now + (kRounds + r) * kPeriod; });
  // Within one period: the order is shared.
  const Nanos fresh = now + 3 * kRounds * kPeriod;
  std::string warm;
  fleet.appendQueryJson(warm, page, fresh);
  const Figure refresh = measure(fleet, page, kRounds, [&](int) { return fresh; });
  FleetQuery last = page;
  last.offset = nodes - 100;
  const Figure lastPage = measure(fleet, last, kRounds, [&](int) { return fresh; });
  // A filter new to the order each round: a scan of every node.
  std::vector<FleetQuery> filters;
  for (int r = 0; r < kRounds; ++r) {
    FleetQuery f = page;
    f.filter = "us-east-" + std::to_string(100 + r);
    filters.push_back(f);
  }
  std::vector<double> ms;
  std::string out;
  for (const auto& f : filters) {
    out.clear();
    const double began = threadCpuMs();
    fleet.appendQueryJson(out, f, fresh);
    ms.push_back(threadCpuMs() - began);
  }
  std::sort(ms.begin(), ms.end());
  const Figure filterChange{ms[ms.size() / 2], ms.back(), out.size()};
  const Figure filterRefresh = measure(fleet, filters.back(), kRounds, [&](int) { return fresh; });
  // The order taken again (by the keeper, or here by an unfiltered query): the filter asked
  // lately is matched with it, so its next refresh finds the matches ready.
  std::vector<double> carriedMs;
  for (int r = 1; r <= kRounds; ++r) {
    const Nanos later = fresh + r * kPeriod;
    fleet.appendQueryJson(warm, page, later);
    out.clear();
    const double began = threadCpuMs();
    fleet.appendQueryJson(out, filters.back(), later);
    carriedMs.push_back(threadCpuMs() - began);
  }
  std::sort(carriedMs.begin(), carriedMs.end());
  const Figure filterCarried{carriedMs[carriedMs.size() / 2], carriedMs.back(), out.size()};

  const auto line = [&](const char* what, const Figure& f, const char* target) {
    std::printf("%7zu nodes  %-46s %8.2f ms median %8.2f ms max %9zu bytes   %s\n", nodes, what,
                f.medianMs, f.maxMs, f.bytes, target);
  };
  line("refresh, order shared (100 rows)", refresh, "target < 5 ms CPU, < 150 KB");
  line("refresh, last page", lastPage, "target < 5 ms CPU");
  line("refresh, order taken again (worst first)", taken, "paid once a period per column");
  line("sort change (cpu, order taken)", sortChange, "target < 100 ms end to end");
  line("filter change (a new filter, one scan)", filterChange, "target < 100 ms end to end");
  line("refresh of a filtered view (filter kept)", filterRefresh, "target < 5 ms CPU");
  line("same, on the next order (filter carried)", filterCarried, "target < 5 ms CPU");
}

}  // namespace
}  // namespace nodeagent::collector

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000};
  std::printf("GET /api/fleet, CPU time of the calling thread; %u cores on this machine\n",
              std::thread::hardware_concurrency());
  for (const std::size_t n : sizes) nodeagent::collector::run(n);
}
