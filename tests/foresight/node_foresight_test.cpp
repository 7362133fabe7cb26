#include "foresight/node_foresight.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nodeagent::foresight {
namespace {

constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kMinute = 60 * kSecond;
constexpr Nanos kT0 = 1'700'006'400 * kSecond;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

NodeStatus report(std::string height, std::vector<DiskInfo> disks, Nanos at, Nanos clockAhead = 0) {
  NodeStatus s;
  s.NodeID = "node-1";
  s.Height = std::move(height);
  s.DiskInfos = std::move(disks);
  const Nanos stamp = at + clockAhead;
  s.Timestamp.unixSeconds = stamp / kSecond;
  s.Timestamp.nanos = static_cast<std::int32_t>(stamp % kSecond);
  return s;
}

DiskInfo disk(std::string path, std::uint64_t free) {
  return DiskInfo{std::move(path), 50, 1000 * kGiB, free};
}

TEST(NodeForesightTest, FollowsTheReports) {
  const ForesightSettings settings;
  NodeForesight node;
  // Two hours of a data disk filling by a GiB a minute and a root disk standing still, a
  // clock 3 s ahead, a height rising by 5 a minute with a failed fetch among them.
  Nanos at = kT0;
  for (int m = 0; m <= 120; ++m, at += kMinute) {
    const std::string height = m == 60 ? "fetch error: timeout" : std::to_string(5000 + 5 * m);
    node.update(
        report(height, {disk("/", 100 * kGiB), disk("/data", (500 - m) * kGiB)}, at, 3 * kSecond),
        at, settings);
  }
  const Nanos now = at - kMinute;
  ASSERT_NE(node.disk("/data"), nullptr);
  ASSERT_NE(node.disk("/"), nullptr);
  EXPECT_EQ(node.disk("/")->fullIn(now, settings.diskWindow), std::nullopt);
  const auto full = node.disk("/data")->fullIn(now, settings.diskWindow);
  ASSERT_TRUE(full);
  EXPECT_NEAR(static_cast<double>(*full) / kMinute, 380, 1);
  EXPECT_EQ(node.clock().median(), 3 * kSecond);
  ASSERT_TRUE(node.rate().perMinute());
  EXPECT_NEAR(*node.rate().perMinute(), 5, 0.01);

  // N/A between the old chain and a new one: still a drop, from the highest before it.
  node.update(report("N/A", {disk("/data", 380 * kGiB)}, at), at, settings);
  node.update(report("3", {disk("/data", 380 * kGiB)}, at + kMinute), at + kMinute, settings);
  const auto drop = node.height().standing(at + kMinute, settings.dropHold);
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->from, 5600);
  EXPECT_EQ(drop->to, 3);
  // The root disk left the reports, and with it its trend; the data disk's goes on.
  EXPECT_EQ(node.disk("/"), nullptr);
  EXPECT_TRUE(node.disk("/data")->fullIn(at + kMinute, settings.diskWindow));
}

TEST(NodeForesightTest, APathListedTwiceIsOneDisk) {
  const ForesightSettings settings;
  NodeForesight node;
  for (int m = 0; m <= 120; ++m)
    node.update(report("1", {disk("/data", (500 - m) * kGiB), disk("/data", 900 * kGiB)},
                       kT0 + m * kMinute),
                kT0 + m * kMinute, settings);
  ASSERT_NE(node.disk("/data"), nullptr);
  EXPECT_TRUE(node.disk("/data")->fullIn(kT0 + 120 * kMinute, settings.diskWindow));
  EXPECT_EQ(node.bytes(), NodeForesight::bytesFor(1));
}

TEST(NodeForesightTest, HistoryFromTheStoreBeforeTheReports) {
  const ForesightSettings settings;
  NodeForesight node;
  // Per-minute means of the two hours before a start, then the first report.
  for (int m = 0; m < 120; ++m) {
    node.noteHeight(1000 + 5 * m, kT0 + m * kMinute, settings);
    node.noteDisk("/data", kT0 + m * kMinute, (500 - m) * kGiB, 1000 * kGiB, settings);
  }
  const Nanos at = kT0 + 120 * kMinute;
  node.update(report("1600", {disk("/data", 380 * kGiB)}, at), at, settings);
  ASSERT_NE(node.disk("/data"), nullptr);
  EXPECT_TRUE(node.disk("/data")->fullIn(at, settings.diskWindow));
  ASSERT_TRUE(node.rate().perMinute());
  EXPECT_NEAR(*node.rate().perMinute(), 5, 0.01);
}

// What a published node carries: the figures as of its latest report, judged at a later time.
TEST(NodeForesightTest, FiguresAsOfTheLatestReport) {
  ForesightSettings settings;
  settings.dropHold = 10 * kMinute;
  NodeForesight node;
  Nanos at = kT0;
  for (int m = 0; m <= 120; ++m, at += kMinute)
    node.update(report(std::to_string(9000 + 5 * m),
                       {disk("/", 100 * kGiB), disk("/data", (500 - m) * kGiB)}, at, -2 * kSecond),
                at, settings);
  const Nanos last = at - kMinute;
  NodeStatus latest =
      report("4", {disk("/data", 380 * kGiB), disk("/", 100 * kGiB), disk("/new", kGiB)},
             last + kMinute, -2 * kSecond);
  node.update(latest, last + kMinute, settings);
  const ForesightFigures f = node.figures(latest, last + kMinute, settings);

  ASSERT_EQ(f.disks.size(), 3u) << "one per disk entry, in the report's order";
  ASSERT_TRUE(f.disks[0].fit);
  EXPECT_LT(f.disks[0].fit->slope, 0);
  ASSERT_TRUE(f.disks[0].fullAt);
  EXPECT_NEAR(static_cast<double>(*f.disks[0].fullAt - (last + kMinute)) / kMinute, 380, 1);
  // Judged an hour later the line stands: an hour less to go; past it, none left.
  EXPECT_NEAR(static_cast<double>(*f.fullIn(0, last + 61 * kMinute)) / kMinute, 320, 1);
  EXPECT_EQ(f.fullIn(0, last + 1000 * kMinute), 0);
  EXPECT_FALSE(f.disks[1].fullAt) << "flat";
  EXPECT_TRUE(f.disks[1].fit);
  EXPECT_FALSE(f.disks[2].fit) << "a disk new to the reports has no data yet";
  EXPECT_FALSE(f.fullIn(7, last)) << "no such disk";

  ASSERT_TRUE(f.drop);
  EXPECT_EQ(f.drop->from, 9600);
  EXPECT_EQ(f.drops, 1u);
  EXPECT_TRUE(f.dropAt(last + 5 * kMinute, settings.dropHold));
  EXPECT_FALSE(f.dropAt(last + 11 * kMinute, settings.dropHold)) << "its news is told";
  EXPECT_EQ(f.heightRate, std::nullopt) << "a drop starts the rate again";
  EXPECT_EQ(f.clockOffset, -2 * kSecond);
  EXPECT_GE(f.bytes(), sizeof(ForesightFigures) + 3 * sizeof(DiskForecast));
}

// What a node costs the fleet in memory for these figures: printed, and bounded so that a
// node of 64 disks stays well within its 64 KiB share of the fleet view.
TEST(NodeForesightTest, AFewHundredBytesADisk) {
  std::printf("node foresight: %zu bytes, %zu more per disk\n", NodeForesight::bytesFor(0),
              NodeForesight::bytesFor(1) - NodeForesight::bytesFor(0));
  EXPECT_LE(NodeForesight::bytesFor(0), 512u);
  EXPECT_LE(NodeForesight::bytesFor(64), 32u * 1024);
}

}  // namespace
}  // namespace nodeagent::foresight
