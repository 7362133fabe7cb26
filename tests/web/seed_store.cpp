// Writes generated reports straight into a collector's SQLite store, with arrival times in the
// past, before the collector starts: the collector keeps history by arrival time, so history
// can't be posted through /api/report. Then runs the store's maintenance until every finished
// minute is rolled up, as a collector running all along would have done.
//
//   web_seed_store DB history NODE_ID DAYS   a node reporting every minute for DAYS, up to an
//                                            hour ago, with fetch errors mixed in, a height
//                                            that went back two days before, and a data disk
//                                            filling
//   web_seed_store DB fleet COUNT            COUNT nodes with one recent report each, in mixed
//                                            states

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/report_store.hpp"
#include "types/report_body.hpp"

using namespace nodeagent;
using store::Nanos;

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

Nanos now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Time timeAt(Nanos at) {
  Time t;
  t.unixSeconds = at / store::kNanosPerSecond;
  t.nanos = static_cast<std::int32_t>(at % store::kNanosPerSecond);
  return t;
}

store::Report report(NodeStatus s, Nanos at) {
  s.Timestamp = timeAt(at);
  auto body = encodeReportBody(s);
  if (!body) {
    std::fprintf(stderr, "cannot encode: %s\n", body.error().c_str());
    std::exit(1);
  }
  return store::Report{std::move(s), std::move(*body), at};
}

int fail(const std::string& what) {
  std::fprintf(stderr, "web_seed_store: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return fail("usage: DB history NODE_ID DAYS | DB fleet COUNT");
  const std::string mode = argv[2];
  auto opened = store::openStore(argv[1]);
  if (!opened) return fail(opened.error());
  store::ReportStore& db = **opened;
  const Nanos t0 = now();
  std::vector<store::Report> batch;
  auto flush = [&]() -> bool {
    if (batch.empty()) return true;
    auto r = db.append(batch);
    batch.clear();
    if (!r) std::fprintf(stderr, "web_seed_store: %s\n", r.error().c_str());
    return static_cast<bool>(r);
  };

  if (mode == "history" && argc == 5) {
    const std::string id = argv[3];
    const int days = std::atoi(argv[4]);
    const Nanos step = 60 * store::kNanosPerSecond;
    const Nanos end = t0 - 3600 * store::kNanosPerSecond;
    const Nanos start = end - days * 86400 * store::kNanosPerSecond;
    std::int64_t height = 21'000'000;
    std::size_t i = 0;
    for (Nanos at = start; at < end; at += step, ++i) {
      const double day = static_cast<double>(at % (86400 * store::kNanosPerSecond)) / 864e11;
      NodeStatus s;
      s.NodeID = id;
      s.CPUUsage = 25 + 18 * std::sin(day * 2 * M_PI) + 6 * std::sin(i * 0.37);
      s.MemoryTotal = 32 * kGiB;
      s.MemoryUsage = 52 + 9 * std::sin(day * 2 * M_PI + 1) + 2 * std::sin(i * 0.11);
      s.MemoryFree = static_cast<std::uint64_t>(s.MemoryTotal * (1 - s.MemoryUsage / 100));
      const double rootUsed = 41 + 4 * std::sin(day * 2 * M_PI);
      const double dataUsed =
          58 + 30.0 * static_cast<double>(at - start) / static_cast<double>(end - start);
      s.DiskInfos = {{"/", rootUsed, 100 * kGiB,
                      static_cast<std::uint64_t>(100 * kGiB * (1 - rootUsed / 100))},
                     {"/data", dataUsed, 2000 * kGiB,
                      static_cast<std::uint64_t>(2000 * kGiB * (1 - dataUsed / 100))}};
      s.PrivateIP = "10.20.0.7";
      s.PublicIP = "203.0.113.7";
      height += 5;
      // Two days before the end the node's database was restored from a copy 1,000 blocks old:
      // a height that went back, marked on the chart.
      if (at < end - 2 * 86400 * store::kNanosPerSecond &&
          at + step >= end - 2 * 86400 * store::kNanosPerSecond)
        height -= 1000;
      // Fetch errors now and then, so the chart has marks to show. A week's chart keeps the last
      // height text of each bucket (the node page asks for 600 points; buckets are aligned to the
      // clock): a run of errors shorter than a bucket ends none when the seeding clock falls
      // badly (one minute in 17 with 3-minute runs), and the week shows no mark.
      constexpr std::size_t kErrorRunMinutes = 20;
      // The store's bucket width: the span in minutes over (points - 1), rounded up.
      static_assert(kErrorRunMinutes >= (7 * 1440 + 598) / 599);
      s.Height = (i % 997) < kErrorRunMinutes
                     ? "fetch error:Post \"http://127.0.0.1:8545\": connection refused"
                     : std::to_string(height);
      batch.push_back(report(std::move(s), at));
      if (batch.size() == 2000 && !flush()) return 1;
    }
  } else if (mode == "fleet" && argc == 4) {
    const int count = std::atoi(argv[3]);
    for (int n = 0; n < count; ++n) {
      char id[64];
      std::snprintf(id, sizeof id, "%s-%05d",
                    n % 3 == 0   ? "eu-west"
                    : n % 3 == 1 ? "us-east"
                                 : "ap-south",
                    n);
      NodeStatus s;
      s.NodeID = id;
      s.CPUUsage = std::fmod(n * 7.31, 100.0);
      s.MemoryTotal = 16 * kGiB;
      s.MemoryUsage = std::fmod(n * 3.77 + 20, 95.0);
      s.MemoryFree = static_cast<std::uint64_t>(s.MemoryTotal * (1 - s.MemoryUsage / 100));
      const double used = std::fmod(n * 1.93 + 30, 99.0);
      s.DiskInfos = {
          {"/", used, 500 * kGiB, static_cast<std::uint64_t>(500 * kGiB * (1 - used / 100))}};
      s.PrivateIP = "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) +
                    "." + std::to_string(n % 256);
      s.PublicIP = "198.51." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256);
      s.Height = n % 97 == 0 ? "fetch error:timeout"
                             : std::to_string(21'000'000 - (n % 11 == 0 ? n % 50 : 0));
      // One node in fifty has been silent for an hour: stale.
      const Nanos at = t0 - (n % 50 == 0 ? 3600 : n % 10) * store::kNanosPerSecond;
      batch.push_back(report(std::move(s), at));
      if (batch.size() == 2000 && !flush()) return 1;
    }
  } else {
    return fail("usage: DB history NODE_ID DAYS | DB fleet COUNT");
  }
  if (!flush()) return 1;

  std::int64_t rolled = 0;
  for (int steps = 0; steps < 1'000'000; ++steps) {
    auto step = db.maintain(now());
    if (!step) return fail(step.error());
    rolled += step->rollupRows;
    if (!step->more) break;
  }
  std::printf("seeded %s, %lld node-minutes rolled up\n", mode.c_str(),
              static_cast<long long>(rolled));
  return 0;
}
