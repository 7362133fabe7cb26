// The cost of one alert evaluation over a large fleet: the rules alone (AlertEngine), and a
// whole round of the evaluator on SQLite (the store's latest figures, the recent addresses,
// the rules, storing the changes), with the agent's typical bodies and with bodies of 16 KiB
// (a public address at a field cap), which a round must not read.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "alerts/evaluator.hpp"
#include "store/alert_store.hpp"
#include "store/report_store.hpp"
#include "types/json_writer.hpp"
#include "types/report_body.hpp"

namespace nodeagent::collector {
namespace {

// Both benchmarks build their fleet from the same generator of node statuses and keep that setup
// outside the timed loop. The first copies each status into facts held in memory and evaluates
// them repeatedly with one engine. The second writes encoded reports to a temporary database,
// opens the alert store on the same file, and times whole rounds through the evaluator.
constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kT0 = 1'760'000'000 * kSecond;

NodeStatus status(std::size_t i, std::size_t padding = 0) {
  NodeStatus s;
  s.NodeID = "node-" + std::to_string(i);
  s.MemoryUsage = 40;
  s.MemoryTotal = 8ull << 30;
  s.MemoryFree = 4ull << 30;
  s.DiskInfos = {{"/", 50, 100, 50}, {"/data", 60, 100, 40}, {"/var", 30, 100, 70}};
  s.PrivateIP = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  s.PublicIP = padding == 0 ? std::string("unknown") : std::string(padding, 'p');
  s.Height = std::to_string(1000 + i % 5);
  s.Timestamp = Time{1760000000, 0, 0};
  return s;
}

void RulesOverTheFleet(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<NodeFacts> facts;
  for (std::size_t i = 0; i < n; ++i) {
    NodeStatus s = status(i);
    NodeFacts f;
    f.nodeId = s.NodeID;
    f.receivedAt = kT0;
    f.heightChangedAt = kT0;
    f.height = s.Height;
    f.memoryUsage = s.MemoryUsage;
    f.disks = s.DiskInfos;
    facts.push_back(std::move(f));
  }
  AlertEngine engine(AlertRules{}, 30 * kSecond);
  // The time is fixed, so in every iteration the facts are one second old; DoNotOptimize keeps the
  // otherwise unused result from being optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(engine.evaluate(facts, kT0 + kSecond));
  // Items are nodes: 50 iterations over 10,000 nodes count as 500,000.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(RulesOverTheFleet)->Arg(10000)->Unit(benchmark::kMillisecond);

void EvaluatorRoundOnSqlite(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto padding = static_cast<std::size_t>(state.range(1));
  // The process id keeps concurrent runs apart, but both argument sets of one run share the name,
  // so the file must be gone before the next begins.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("alert-bench-" + std::to_string(::getpid()) + ".db");
  {
    auto reports = store::openStore(file.string());
    if (!reports) return state.SkipWithError(reports.error().c_str());
    std::vector<store::Report> batch;
    // Wall-clock time, not kT0, because the rounds below are evaluated at the current time.
    const Nanos now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    for (std::size_t i = 0; i < n; ++i) {
      store::Report r;
      r.status = status(i, padding);
      // Encoded before the report is moved into the batch.
      r.body = encodeReportBody(r.status).value();
      r.receivedAt = now;
      batch.push_back(std::move(r));
      // 10,500 nodes would make ten batches here and leave 500 for the append after the loop.
      if (batch.size() == 1000) {
        (void)(*reports)->append(batch);
        batch.clear();
      }
    }
    (void)(*reports)->append(batch);
    auto alerts = store::openAlertStore(file.string());
    if (!alerts) return state.SkipWithError(alerts.error().c_str());
    AlertEvaluator evaluator(**alerts, nullptr, AlertingOptions{});
    evaluator.listening(now);
    for (auto _ : state) {
      const Nanos t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      evaluator.evaluateOnce(t);
    }
  }
  // The inner scope has ended, so the evaluator and both stores are destroyed before their files
  // are removed. A missing -wal or -shm file is no error to remove.
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
}
// A fixed iteration count spares the library trial runs to find one, each of which would fill the
// database again.
BENCHMARK(EvaluatorRoundOnSqlite)
    ->ArgNames({"nodes", "padding"})
    ->Args({10000, 0})
    ->Args({10000, 16384})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
}  // namespace nodeagent::collector

BENCHMARK_MAIN();
