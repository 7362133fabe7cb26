// The fleet documents over a large fleet: GET /api/nodes and the per-node part of /metrics,
// written a piece at a time into one buffer as a serving thread writes them for every read.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "fleet/fleet.hpp"

namespace nodeagent::collector {
namespace {

constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kT0 = 1'760'000'000 * kSecond;

NodeStatus status(std::size_t i) {
  NodeStatus s;
  s.NodeID = "node-" + std::to_string(i);
  s.CPUUsage = 12.5 + static_cast<double>(i % 70);
  s.MemoryUsage = 40.25;
  s.MemoryTotal = 8ull << 30;
  s.MemoryFree = 4ull << 30;
  s.DiskInfos = {{"/", 50.5, 100ull << 30, 50ull << 30},
                 {"/data", 60.125, 2000ull << 30, 800ull << 30},
                 {"/var", 30.75, 100ull << 30, 70ull << 30}};
  s.PrivateIP = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  s.PublicIP = "203.0.113.7";
  s.Height = std::to_string(21'000'000 + i % 5);
  s.Timestamp = Time{1760000000, 123456789, 0};
  s.LastHeartbeat = Time{1760000000, 123456789, 0};
  return s;
}

// A node at about its budget (64 KiB), each of three to the limit of another of the budget's
// measures: its object in the fleet view (texts of control characters, escaped six times as
// long), its /metrics samples (64 disks), both.
NodeStatus atBudget(std::size_t i) {
  NodeStatus s = status(i);
  s.NodeID = "node-" + std::to_string(i) + "-" + std::string(180, 'n');
  s.DiskInfos.clear();
  switch (i % 3) {
    case 0:
      s.Height = std::string(8212, '\x01');
      s.PublicIP = std::string(2200, '\x02');
      break;
    case 1:
      s.NodeID.resize(18);
      s.Height = std::string(8212, 'e');
      for (int d = 0; d < 64; ++d)
        s.DiskInfos.push_back(DiskInfo{"/" + std::to_string(d) + std::string(205, 'p'), 50.5,
                                       1ull << 40, 1ull << 39});
      break;
    default:
      s.Height = "fetch error:" + std::string(8200, 'h');
      s.PublicIP = std::string(4099, 'a');
      for (int d = 0; d < 16; ++d)
        s.DiskInfos.push_back(DiskInfo{"/" + std::to_string(d) + std::string(960, 'q'), 1, 2, 1});
  }
  return s;
}

void fill(Fleet& fleet, std::size_t n, NodeStatus (*make)(std::size_t) = status) {
  for (std::size_t i = 0; i < n; ++i)
    fleet.update(make(i), kT0 + static_cast<Nanos>(i % 5) * kSecond);
}

// Writes every piece of PIECES into one buffer, as a connection sends them; returns the bytes.
std::size_t writeInPieces(const DocumentPieces& pieces) {
  std::string piece;
  std::size_t bytes = 0;
  for (bool more = true; more; bytes += piece.size()) {
    piece.clear();
    more = pieces(piece);
    benchmark::DoNotOptimize(piece.data());
  }
  return bytes;
}

// Heap bytes in use.
double heapInUse() { return static_cast<double>(mallinfo2().uordblks); }

// One document of a fleet of state.range(0) nodes, written whole for every iteration; with the
// fleet's heap per node.
void Document(benchmark::State& state,
              DocumentPieces (Fleet::*document)(Nanos, std::size_t) const) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const double before = heapInUse();
  Fleet fleet(FleetOptions{});
  fill(fleet, n);
  state.counters["heap_per_node"] = (heapInUse() - before) / static_cast<double>(n);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = writeInPieces((fleet.*document)(kT0 + 6 * kSecond, kDocumentPiece));
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The same fleet after two hours of a report a minute per node: every estimate has a value (a
// disk filling, a height rate, a clock offset), as in a fleet that has run a while.
void DocumentWithEstimates(benchmark::State& state,
                           DocumentPieces (Fleet::*document)(Nanos, std::size_t) const) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr Nanos kMinute = 60 * kSecond;
  const double before = heapInUse();
  Fleet fleet(FleetOptions{});
  for (int m = 0; m <= 120; ++m)
    for (std::size_t i = 0; i < n; ++i) {
      NodeStatus s = status(i);
      s.DiskInfos[1].Free -= static_cast<std::uint64_t>(m) << 30;
      s.Height = std::to_string(21'000'000 + 5 * m);
      fleet.update(std::move(s), kT0 + m * kMinute + static_cast<Nanos>(i % 5) * kSecond);
    }
  state.counters["heap_per_node"] = (heapInUse() - before) / static_cast<double>(n);
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = writeInPieces((fleet.*document)(kT0 + 120 * kMinute + 6 * kSecond, kDocumentPiece));
  state.counters["bytes"] = static_cast<double>(bytes);
}
// At 100,000 nodes too: the heap per node at the scale its budget is for.
BENCHMARK_CAPTURE(DocumentWithEstimates, nodes_json, &Fleet::nodesJson)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DocumentWithEstimates, prometheus, &Fleet::prometheus)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Document, nodes_json, &Fleet::nodesJson)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Document, prometheus, &Fleet::prometheus)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

// The same over nodes at their budget: the largest documents a fleet of that many can make.
void DocumentAtBudget(benchmark::State& state,
                      DocumentPieces (Fleet::*document)(Nanos, std::size_t) const) {
  const auto n = static_cast<std::size_t>(state.range(0));
  FleetOptions options;
  options.maxBytes = std::size_t{1} << 40;
  Fleet fleet(options);
  fill(fleet, n, atBudget);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = writeInPieces((fleet.*document)(kT0 + 6 * kSecond, kDocumentPiece));
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["fleet_bytes"] = static_cast<double>(fleet.bytes());
}
BENCHMARK_CAPTURE(DocumentAtBudget, nodes_json, &Fleet::nodesJson)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DocumentAtBudget, prometheus, &Fleet::prometheus)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nodeagent::collector

BENCHMARK_MAIN();
