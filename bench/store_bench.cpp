// The store's figures: reports per second through the group commit (at full speed and at a
// fixed rate, with acknowledgement times), the length of maintenance steps, reading the fleet's
// latest reports, and the bytes a node costs per day and at steady state at the default
// retention, from a simulated day. Prints figures; not a timed test.
//
//   store_bench [--dir DIR] [--postgres URL] [--seconds N] [--nodes N] [--day-nodes N]
//               [--linger-us N] [--only-ingest 1] [--full-speed 0] [--only-day 1] [--sqlite 0]
//
// SQLite runs in DIR (default: a new folder under /tmp, removed after); PostgreSQL runs when a
// URL is given (its database is emptied first: give it one of its own).

#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/group_commit.hpp"
#include "store/report_store.hpp"
#include "types/report_body.hpp"

namespace {

using namespace nodeagent;
using namespace nodeagent::store;
using Clock = std::chrono::steady_clock;

constexpr Nanos kInterval = 5 * kNanosPerSecond;  // the agent's default

Nanos wallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A typical report of node N, the Kth of its life, arriving at AT.
Report realisticReport(int node, std::int64_t k, Nanos at) {
  NodeStatus s;
  char id[64];
  std::snprintf(id, sizeof id, "eu-west-rack-%d-node-%05d", node % 40, node);
  s.NodeID = id;
  s.CPUUsage = 5 + (k * 7919 + node) % 900 / 10.0;
  s.MemoryUsage = 40 + (k % 100) / 7.0;
  s.MemoryTotal = 33505398784;
  s.MemoryFree = 19485623040 - static_cast<std::uint64_t>(k % 1000) * 4096;
  s.DiskInfos = {
      {"/", 63.2, 52710469632, 19394220032 - static_cast<std::uint64_t>(k) * 512},
      {"/data", 87.03541, 3998614388736, 519394220032 - static_cast<std::uint64_t>(k) * 65536},
      {"/var/lib/ethereum", 12.000001, 1999307194368, 1759394220032}};
  s.PrivateIP = "10.0." + std::to_string(node / 250) + "." + std::to_string(node % 250);
  s.PublicIP = "203.0.113." + std::to_string(node % 250);
  s.Height = std::to_string(19876543 + k * 5 / 12);  // a block every 12 s
  s.Timestamp = Time{at / kNanosPerSecond, static_cast<std::int32_t>(at % kNanosPerSecond), 3600};
  Report r;
  r.body = *encodeReportBody(s);
  r.status = std::move(s);
  r.receivedAt = at;
  return r;
}

struct Latencies {
  std::mutex mutex;
  std::vector<double> ms;
  void add(double v) {
    std::lock_guard lock(mutex);
    ms.push_back(v);
  }
  double percentile(double p) {
    std::lock_guard lock(mutex);
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))];
  }
};

// Submits reports of NODES nodes from four threads for SECONDS, as fast as the queue takes them
// (RATE 0) or at RATE reports per second in all; prints the rate and the acknowledgement times.
std::chrono::microseconds linger{0};

void ingest(ReportStore& store, const char* label, int nodes, double seconds, double rate) {
  GroupCommit::Options options;
  options.linger = linger;
  options.maintenanceEvery = std::chrono::hours(1);  // measured apart, below
  GroupCommit writer(store, options);
  Latencies latencies;
  std::atomic<std::uint64_t> acked{0}, refused{0}, failed{0};
  constexpr int kThreads = 4;
  const auto start = Clock::now();
  const Nanos base = wallNow();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::int64_t sent = 0;
      for (std::int64_t k = 0;; ++k) {
        for (int node = t; node < nodes; node += kThreads) {
          const double elapsed = secondsSince(start);
          if (elapsed >= seconds) return;
          if (rate > 0) {
            // Paced: this thread's share of the rate.
            const double due = static_cast<double>(sent) / (rate / kThreads);
            if (due > elapsed)
              std::this_thread::sleep_for(std::chrono::duration<double>(due - elapsed));
          }
          Report r = realisticReport(node, k, base + static_cast<Nanos>(secondsSince(start) * 1e9));
          const auto submitted = Clock::now();
          while (true) {
            auto result = writer.submit(r, [&, submitted](const Result<void>& outcome) {
              latencies.add(
                  std::chrono::duration<double, std::milli>(Clock::now() - submitted).count());
              (outcome ? acked : failed).fetch_add(1);
            });
            if (result) break;
            refused.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          ++sent;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  writer.stop();
  const double took = secondsSince(start);
  const auto stats = writer.stats();
  std::printf(
      "%-10s %-28s %9.0f/s  ack p50 %6.2f ms  p99 %7.2f ms  max %7.2f ms  %6.1f per batch%s\n",
      std::string(store.engine()).c_str(), label, static_cast<double>(acked) / took,
      latencies.percentile(0.5), latencies.percentile(0.99), latencies.percentile(1.0),
      stats.batches
          ? static_cast<double>(stats.committed + stats.failed) / static_cast<double>(stats.batches)
          : 0.0,
      failed ? "  (FAILURES)" : "");
  std::fflush(stdout);
}

// Table sizes in bytes, by the engine's own accounting.
std::map<std::string, double> tableBytes(ReportStore& store, const std::string& location) {
  std::map<std::string, double> out;
  if (store.engine() == "sqlite") {
    sqlite3* db = nullptr;
    sqlite3_open_v2(location.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, sum(pgsize) FROM dbstat GROUP BY name", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        out[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
            sqlite3_column_double(stmt, 1);
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // Indexes count with their table.
    out["reports"] += out["reports_by_node"] + out["reports_by_time"];
    out["nodes"] += out["sqlite_autoindex_nodes_1"];
  } else {
    PGconn* c = PQconnectdb(location.c_str());
    // A partitioned table has no storage of its own: its size is its partitions' (and
    // pg_partition_tree lists nothing for a table that is not partitioned).
    PGresult* r =
        PQexec(c,
               "SELECT t, coalesce((SELECT sum(pg_total_relation_size(p.relid)) FROM "
               "pg_partition_tree(t::regclass) p), pg_total_relation_size(t::regclass)) FROM "
               "unnest(ARRAY['reports', 'disks', 'rollups', 'disk_rollups', 'nodes']) t");
    for (int i = 0; i < PQntuples(r); ++i)
      out[PQgetvalue(r, i, 0)] = std::atof(PQgetvalue(r, i, 1));
    PQclear(r);
    PQfinish(c);
  }
  return out;
}

// A simulated day of NODES nodes at the default interval, with maintenance every simulated
// minute; prints the bytes per raw report and per roll-up minute, and what they make per node.
void simulateDay(ReportStore& store, const std::string& location, int nodes) {
  const StoreOptions defaults;
  const Nanos start = (wallNow() / kNanosPerMinute - 24 * 60) * kNanosPerMinute;
  const std::int64_t perNode = 24 * 3600 * kNanosPerSecond / kInterval;
  std::vector<Report> batch;
  double maxStep = 0, stepTotal = 0;
  std::int64_t steps = 0, rollupRows = 0;
  const auto began = Clock::now();
  // A minute of reports per batch: the rows are the same as with one batch per interval.
  for (std::int64_t k = 0; k < perNode; ++k) {
    for (int node = 0; node < nodes; ++node) {
      batch.push_back(realisticReport(node, k, start + k * kInterval + node * (kInterval / nodes)));
    }
    const Nanos now = start + (k + 1) * kInterval;
    if (now % kNanosPerMinute == 0) {
      if (auto r = store.append(batch); !r) {
        std::printf("append failed: %s\n", r.error().c_str());
        return;
      }
      batch.clear();
      while (true) {
        const auto t = Clock::now();
        auto step = store.maintain(now);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        if (!step) {
          std::printf("maintenance failed: %s\n", step.error().c_str());
          return;
        }
        maxStep = std::max(maxStep, ms);
        stepTotal += ms;
        ++steps;
        rollupRows += step->rollupRows;
        if (!step->more) break;
      }
    }
  }
  const double took = secondsSince(began);
  auto sizes = tableBytes(store, location);
  const double reports = static_cast<double>(perNode) * nodes;
  const double rawPerReport = (sizes["reports"] + sizes["disks"]) / reports;
  const double rollupPerMinute = (sizes["rollups"] + sizes["disk_rollups"]) /
                                 static_cast<double>(std::max<std::int64_t>(rollupRows, 1));
  const double reportsPerDay = 24.0 * 3600 * kNanosPerSecond / kInterval;
  const double rawPerDay = rawPerReport * reportsPerDay;
  const double rollupPerDay = rollupPerMinute * 24 * 60;
  const double rawDays = std::chrono::duration<double>(defaults.retention.raw).count() / 86400;
  const double rollupDays =
      std::chrono::duration<double>(defaults.retention.rollup).count() / 86400;
  const std::string e(store.engine());
  std::printf(
      "%-10s simulated day: %d nodes x %lld reports (3 disks, %zu-byte bodies) in %.1f s; "
      "%lld maintenance steps, mean %.2f ms, longest %.2f ms\n",
      e.c_str(), nodes, static_cast<long long>(perNode), realisticReport(1, 1, start).body.size(),
      took, static_cast<long long>(steps),
      stepTotal / static_cast<double>(std::max<std::int64_t>(steps, 1)), maxStep);
  std::printf(
      "%-10s %.0f bytes per raw report (with disks and indexes), %.0f bytes per roll-up minute "
      "(with disks)\n",
      e.c_str(), rawPerReport, rollupPerMinute);
  std::printf(
      "%-10s per node per day: %.2f MB raw + %.2f MB roll-ups = %.2f MB; at the defaults "
      "(raw %g d, roll-ups %g d) a node holds %.1f MB (%.1f raw + %.1f roll-ups)\n",
      e.c_str(), rawPerDay / 1e6, rollupPerDay / 1e6, (rawPerDay + rollupPerDay) / 1e6, rawDays,
      rollupDays, (rawPerDay * rawDays + rollupPerDay * rollupDays) / 1e6,
      rawPerDay * rawDays / 1e6, rollupPerDay * rollupDays / 1e6);
  std::fflush(stdout);
}

// Reading every node's latest report (the start of a collector) and one node's history.
void reads(ReportStore& store, int nodes) {
  auto t = Clock::now();
  auto latest = store.latest();
  const double latestMs = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  t = Clock::now();
  const Nanos now = wallNow();
  auto raw = store.history(HistoryQuery{realisticReport(1, 0, 0).status.NodeID,
                                        now - 2 * 3600 * kNanosPerSecond, now, Resolution::raw});
  const double rawMs = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  t = Clock::now();
  auto rollup =
      store.history(HistoryQuery{realisticReport(1, 0, 0).status.NodeID,
                                 now - 90 * 86400 * kNanosPerSecond, now, Resolution::rollup});
  const double rollupMs = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  std::printf(
      "%-10s latest of %zu nodes %.1f ms; raw history %zu points %.1f ms; roll-up history over 90 "
      "days %zu points %.1f ms\n",
      std::string(store.engine()).c_str(), latest ? latest->size() : 0, latestMs,
      raw && *raw ? (*raw)->points.size() : 0, rawMs,
      rollup && *rollup ? (*rollup)->points.size() : 0, rollupMs);
  // Availability's reads: a look at the whole day, and the minute that moves a sliding window.
  t = Clock::now();
  auto day = store.reportedMinutes(now - 24 * 3600 * kNanosPerSecond, now, std::nullopt);
  const double dayMs = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  t = Clock::now();
  auto minute = store.reportedMinutes(now - kNanosPerMinute, now, std::nullopt);
  const double minuteMs = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  std::printf("%-10s reported minutes of %zu nodes: over a day %.1f ms, over a minute %.1f ms\n",
              std::string(store.engine()).c_str(), day ? day->size() : 0, dayMs, minuteMs);
  (void)nodes;
  std::fflush(stdout);
}

// Maintenance over what the ingest runs stored (every node of the fleet): rolling up their
// minutes, then deleting their raw reports as if two days had passed. Prints the step lengths.
void fleetMaintenance(ReportStore& store) {
  const Nanos now = wallNow();
  for (const auto& [label, at] :
       {std::pair<const char*, Nanos>{"roll-up", now + 3 * kNanosPerMinute},
        {"raw deletion", now + 49 * 3600 * kNanosPerSecond}}) {
    double longest = 0, total = 0;
    std::int64_t steps = 0, rows = 0;
    while (true) {
      const auto t = Clock::now();
      auto step = store.maintain(at);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
      if (!step) {
        std::printf("maintenance failed: %s\n", step.error().c_str());
        return;
      }
      ++steps;
      total += ms;
      longest = std::max(longest, ms);
      rows += step->rollupRows + step->deletedReports;
      if (!step->more) break;
    }
    std::printf("%-10s fleet %s: %lld rows in %lld steps, mean %.2f ms, longest %.2f ms\n",
                std::string(store.engine()).c_str(), label, static_cast<long long>(rows),
                static_cast<long long>(steps), total / static_cast<double>(steps), longest);
  }
  std::fflush(stdout);
}

void emptyPostgres(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  // Every table, the alerts' and the partitions included: a database left by a collector
  // (the load benchmark's) has more than the reports' tables.
  PQclear(PQexec(c, "DROP SCHEMA public CASCADE; CREATE SCHEMA public"));
  PQfinish(c);
}

bool onlyIngest = false;
bool onlyDay = false;  // just the simulated day: the bytes a node costs
bool fullSpeed = true;

void runEngine(const std::string& location, const std::string& freshLocation, int nodes,
               double seconds, int dayNodes) {
  if (!onlyDay) {
    auto store = openStore(location);
    if (!store) {
      std::printf("%s\n", store.error().c_str());
      return;
    }
    if (fullSpeed) ingest(**store, "group commit, full speed", nodes, seconds, 0);
    ingest(**store, "group commit, 5000/s", nodes, seconds, 5000);
    reads(**store, nodes);
    if (!onlyIngest) fleetMaintenance(**store);
  }
  if (onlyIngest) return;
  if (freshLocation == location) emptyPostgres(location);
  auto store = openStore(freshLocation);
  if (!store) {
    std::printf("%s\n", store.error().c_str());
    return;
  }
  simulateDay(**store, freshLocation, dayNodes);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, postgres;
  double seconds = 10;
  int nodes = 10000, dayNodes = 10;
  bool sqliteToo = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--dir")
      dir = value;
    else if (flag == "--postgres")
      postgres = value;
    else if (flag == "--seconds")
      seconds = std::atof(value.c_str());
    else if (flag == "--nodes")
      nodes = std::atoi(value.c_str());
    else if (flag == "--day-nodes")
      dayNodes = std::atoi(value.c_str());
    else if (flag == "--only-ingest")
      onlyIngest = value == "1";
    else if (flag == "--full-speed")
      fullSpeed = value != "0";
    else if (flag == "--only-day")
      onlyDay = value == "1";
    else if (flag == "--sqlite")
      sqliteToo = value != "0";
    else if (flag == "--linger-us")
      linger = std::chrono::microseconds(std::atoi(value.c_str()));
  }
  bool removeDir = false;
  if (dir.empty()) {
    char pattern[] = "/tmp/store-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    removeDir = true;
  }
  std::printf("%d simulated nodes, %.0f s per ingest run, 4 submitting threads\n", nodes, seconds);
  const std::string sqlite = dir + "/bench.db", sqliteDay = dir + "/day.db";
  std::filesystem::remove(sqlite);
  std::filesystem::remove(sqliteDay);
  if (sqliteToo) runEngine(sqlite, sqliteDay, nodes, seconds, dayNodes);
  if (!postgres.empty()) {
    emptyPostgres(postgres);
    runEngine(postgres, postgres, nodes, seconds, dayNodes);
  }
  if (removeDir) std::filesystem::remove_all(dir);
  return 0;
}
