// Cost of encoding one report body: a typical record, and one whose texts need many escapes.
#include <benchmark/benchmark.h>

#include <string>

#include "types/report_body.hpp"

namespace {

using nodeagent::DiskInfo;
using nodeagent::NodeStatus;
using nodeagent::Time;

// Times nodeagent::encodeReportBody on two fixed records. The builders run once, as arguments to
// encode, so the timed loop encodes and counts bytes but builds no record. The escape-heavy record
// starts as a copy of the typical one and changes only texts, so the numbers and the disk count
// stay equal and the two results differ by the texts alone.
NodeStatus typicalRecord() {
  NodeStatus s;
  s.NodeID = "eu-west-rack-3-node-17";
  s.CPUUsage = 100.0 / 3;
  s.MemoryUsage = 41.87;
  s.MemoryTotal = 33505398784;
  s.MemoryFree = 19485623040;
  s.DiskInfos = {{"/", 63.2, 52710469632, 19394220032},
                 {"/data", 87.03541, 3998614388736, 519394220032},
                 {"/var/lib/ethereum", 12.000001, 1999307194368, 1759394220032}};
  s.PrivateIP = "10.0.0.12";
  s.PublicIP = "203.0.113.54";
  s.Height = "19876543";
  s.Timestamp = Time{1741940813, 589793230, 3600};
  return s;
}

NodeStatus escapeHeavyRecord() {
  NodeStatus s = typicalRecord();
  std::string page;
  for (int i = 0; i < 40; ++i) {
    // Mixes quotes, markup characters, control characters, two-byte letters, U+2028 and the byte
    // 0xFF, which is never valid in UTF-8.
    page += "<html><body>\"Bad Gateway\" & retry\r\n\t</body></html> Zürich \xE2\x80\xA8 \xFF\x01";
  }
  s.NodeID = "rack-3&4 \"main\" <primary> Zürich-1 \\ \t";
  s.PublicIP = page;
  s.Height = "fetch error: " + page;
  for (DiskInfo& d : s.DiskInfos) d.Path += "/<\"quoted\" & ünïcödé>";
  return s;
}

void encode(benchmark::State& state, const NodeStatus& status) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = nodeagent::encodeReportBody(status);
    bytes += body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // The record is the same in each iteration, so this whole-number division gives the size of one
  // body.
  state.counters["body_bytes"] = static_cast<double>(bytes / state.iterations());
}

void BM_EncodeTypicalRecord(benchmark::State& state) { encode(state, typicalRecord()); }
void BM_EncodeEscapeHeavyRecord(benchmark::State& state) { encode(state, escapeHeavyRecord()); }

BENCHMARK(BM_EncodeTypicalRecord);
BENCHMARK(BM_EncodeEscapeHeavyRecord);

}  // namespace
