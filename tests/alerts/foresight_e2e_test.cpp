// The rules over the fleet's estimates end to end, each delivered to a webhook by the built
// collector: a store seeded with hours of a disk filling fires disk_filling as soon as the node
// reports again; a real anvil restarted on a fresh chain under a running agent fires
// height_regressed; an agent whose host clock runs 30 s ahead (under faketime) fires clock_skew.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/report_store.hpp"
#include "support/collector_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback.hpp"
#include "support/sample_status.hpp"
#include "types/report_body.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
using nodeagent::test::FakeHttpServer;
using nodeagent::test::RecordedRequest;
using nodeagent::test::Reply;
using store::Nanos;
using test::ChildProcess;
using test::CollectorProcess;
using test::TempDir;

// The path is joined at compile time and names the linux-amd64 build of anvil. Where that binary
// is absent or not executable, the tests that need it skip themselves through access() and don't
// fail.
const std::string kAnvil =
    NODE_AGENT_SOURCE_DIR "/.deps/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil";
const std::string kFaketime = "/usr/bin/faketime";
constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kMinute = 60 * kSecond;
// Widened to 64 bits before the shift, because 1000 * kGiB in filling() is about 1.07e12 and would
// not fit in 32 bits.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Forecasts need several reports before they judge; a loaded machine slows every one.
constexpr auto kPatience = 60s;

// The first firing notice of RULE the webhook received, as JSON; null when none.
boost::json::value firingOf(const FakeHttpServer& hook, const std::string& rule) {
  // Bodies that aren't JSON objects are passed over, and so are notices in another state, such as
  // a resolved one. An object without "rule" or "state" makes at() throw, which fails the test.
  for (const RecordedRequest& r : hook.requests()) {
    boost::json::error_code ec;
    auto doc = boost::json::parse(r.body, ec);
    if (!ec && doc.is_object() && doc.at("rule") == boost::json::string_view(rule) &&
        doc.at("state") == "firing")
      return doc;
  }
  return nullptr;
}

// The result points into DOC, so DOC must be a named value that outlives it, never a temporary. An
// unknown id yields a shared static null, which callers can tell apart with is_object().
const boost::json::value& nodeOf(const boost::json::value& doc, const std::string& id) {
  for (const auto& n : doc.at("nodes").as_array())
    if (n.at("node_id").as_string() == id) return n;
  static const boost::json::value none;
  return none;
}

// Rules that judge fast and raise nothing of this host's own disks and memory.
std::string writeRules(const TempDir& dir, const std::string& extra) {
  const std::string path = (dir.path() / "rules").string();
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before its path reaches the collector. EXTRA comes after the common settings and
  // needs its own line ends.
  std::ofstream(path) << "evaluation interval = 250ms\ndisk enabled = no\nmemory enabled = no\n"
                         "height_stalled enabled = no\nlag enabled = no\nstale enabled = no\n"
                      << extra;
  return path;
}

// Starts an agent that reports every 500 ms to SERVER and reads heights from the node on NODEPORT.
// UNDER, when given, is a wrapper command with its own arguments, and the agent's command line is
// appended to it.
std::unique_ptr<ChildProcess> startAgent(const std::string& server, std::uint16_t nodePort,
                                         const std::string& tag,
                                         const std::vector<std::string>& under = {}) {
  // A loopback port picked as free, where no listener is expected: the lookup of the public
  // address stays on this machine and doesn't depend on the network.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
  std::vector<std::string> args = {NODE_AGENT_BINARY,
                                   "-name-tag",
                                   tag,
                                   "-interval",
                                   "500ms",
                                   "-server",
                                   server,
                                   "-local-rpc",
                                   "http://127.0.0.1:" + std::to_string(nodePort)};
  std::string binary = NODE_AGENT_BINARY;
  std::vector<std::string> env = {"TZ=UTC", "PUBLIC_IP_URL=" + nowhere + "/?format=text",
                                  "NO_PROXY=127.0.0.1"};
  if (!under.empty()) {
    // A sanitized agent's runtime must come first among its libraries, and faketime preloads
    // its own before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set for the test run are kept in front, joined by a colon; the variable is
    // passed anew because the agent gets an explicit environment list.
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    // With {faketime, "-f", "+30s"} the program becomes faketime and its arguments "-f +30s
    // <agent> -name-tag ...", which is why the agent's own path leads the list.
    binary = under[0];
    args.insert(args.begin(), under.begin() + 1, under.end());
  } else {
    // Run directly, the agent is already named by the binary argument; left in place, its path
    // would reach it as a stray first argument.
    args.erase(args.begin());
  }
  return std::make_unique<ChildProcess>(binary, args, env);
}

// Only the free bytes move; the used percentage stays at 90, so a forecast can only come from the
// free space. At START + 3 h this gives 100 - 30 = 70 GiB, which lasts 7 h more. AT must stay
// within 10 h of START: past that the free space is negative, and casting it to an unsigned type
// is undefined.
NodeStatus filling(Nanos at, Nanos start) {
  NodeStatus s = test::sampleStatus("filling", "1000");
  // 100 GiB free at START, 10 GiB less each hour: empty some 10 h after it.
  const double hours = static_cast<double>(at - start) / (60.0 * kMinute);
  s.DiskInfos = {{"/data", 90, 1000 * kGiB, static_cast<std::uint64_t>((100 - 10 * hours) * kGiB)}};
  s.Timestamp = timeOfNanos(at);
  return s;
}

// The history is written straight into the database the collector will open, so a forecast needing
// hours of reports can be checked in seconds. The store lives only in the inner block and is
// closed before the collector starts.
TEST(ForesightEndToEnd, ASeededDiskFillingFiresDiskFillingAndDeliversIt) {
  TempDir dir;
  const std::string db = (dir.path() / "collector.db").string();
  const Nanos now = wallNow();
  const Nanos start = now - 3 * 60 * kMinute;
  {
    // Three hours of a report a minute, stored as a collector would have, then rolled up.
    auto store = store::openStore(db);
    ASSERT_TRUE(store.ok()) << store.error();
    std::vector<store::Report> batch;
    // Minutes 0 to 179 after START, 180 reports in all; the last is one minute old, so the live
    // reports that follow carry on the same line without a gap.
    for (Nanos at = start; at < now - 30 * kSecond; at += kMinute) {
      NodeStatus s = filling(at, start);
      batch.push_back(store::Report{s, test::bodyOf(s), at});
    }
    ASSERT_TRUE((*store)->append(batch).ok());
    // Maintenance works in steps and tells whether more is left; the bound keeps a store that
    // always claims more from hanging the test.
    for (int i = 0; i < 10000; ++i) {
      auto step = (*store)->maintain(now);
      ASSERT_TRUE(step.ok()) << step.error();
      if (!step->more) break;
    }
  }
  // Declared before the collector, hence destroyed after it: the webhook still answers while the
  // collector shuts down.
  FakeHttpServer hook([](const RecordedRequest&) { return Reply::status(200); });
  CollectorProcess collector(dir, {"-alert-rules", writeRules(dir, "disk_filling for = 0s\n"),
                                   "-webhook", hook.url() + "/hook"});
  // Its forecast is there from the store's history, before any new report.
  const auto nodes = boost::json::parse(collector.request("GET", "/api/nodes").body);
  const auto& data = nodeOf(nodes, "filling").at("disk_infos").at(0);
  ASSERT_TRUE(data.at("full_in_seconds").is_number()) << nodes;
  // Three of the ten hours are gone, so 7 h remain; ten minutes of slack cover the fit and the
  // time the start took.
  EXPECT_NEAR(data.at("full_in_seconds").to_number<double>(), 7 * 3600, 600);

  // The node reports again (its rules wait for that after a start): the alert fires at once.
  std::atomic<bool> done{false};
  // Posts in the background because the alert needs a fresh report, while the main thread polls
  // the webhook.
  std::thread reporter([&] {
    while (!done) {
      const Nanos at = wallNow();
      (void)test::exchange(collector.port(), "POST", "/api/report",
                           test::bodyOf(filling(at, start)), {});
      std::this_thread::sleep_for(500ms);
    }
  });
  const bool fired =
      test::waitUntil([&] { return !firingOf(hook, "disk_filling").is_null(); }, kPatience);
  // The thread is stopped and joined before the assertion below: a failed ASSERT returns from the
  // test, and destroying a thread that is still joinable ends the whole process.
  done = true;
  reporter.join();
  ASSERT_TRUE(fired) << collector.process().output();
  const auto notice = firingOf(hook, "disk_filling");
  EXPECT_EQ(notice.at("node_id"), "filling");
  // By now slightly more than three hours have passed since START, so the time left is just under
  // 7 h and its text begins with 6h.
  EXPECT_NE(std::string(notice.at("summary").as_string()).find("disk \"/data\" full in 6h"),
            std::string::npos)
      << notice;
  const std::string metrics = collector.request("GET", "/metrics").body;
  EXPECT_NE(
      metrics.find("nodeagent_node_disk_full_in_seconds{node_id=\"filling\",path=\"/data\"} "),
      std::string::npos);
}

TEST(ForesightEndToEnd, AnAnvilRestartedOnAFreshChainFiresHeightRegressed) {
  if (access(kAnvil.c_str(), X_OK) != 0)
    GTEST_SKIP() << "anvil is not installed (scripts/setup.sh)";
  TempDir dir;
  const std::uint16_t nodePort = test::freeLoopbackPort();
  const std::vector<std::string> anvilArgs = {
      "--host", "127.0.0.1", "--port", std::to_string(nodePort), "--block-time", "1"};
  auto anvil =
      std::make_unique<ChildProcess>(kAnvil, anvilArgs, std::vector<std::string>{}, dir.str());
  ASSERT_TRUE(test::waitUntil([&] { return test::loopbackAccepts(nodePort); }, kPatience))
      << "anvil did not start";
  FakeHttpServer hook([](const RecordedRequest&) { return Reply::status(200); });
  CollectorProcess collector(
      dir, {"-alert-rules", writeRules(dir, ""), "-webhook", hook.url() + "/hook"});
  auto agent = startAgent(collector.url(), nodePort, "restarted");
  // Gives -1 until the node is listed with a numeric height, so the wait below simply goes on
  // through the first reports and failed fetches.
  const auto height = [&]() -> std::int64_t {
    const auto doc = boost::json::parse(collector.request("GET", "/api/nodes").body);
    const auto& n = nodeOf(doc, "restarted");
    return n.is_object() && n.at("height_number").is_int64() ? n.at("height_number").as_int64()
                                                             : -1;
  };
  // The chain must first climb well above 0, or the restart would leave no drop to see. The check
  // after it shows that a normal climb raises nothing.
  ASSERT_TRUE(test::waitUntil([&] { return height() >= 6; }, kPatience)) << agent->output();
  EXPECT_TRUE(firingOf(hook, "height_regressed").is_null());

  // The node restarts on a fresh chain: its height goes back to 0 and climbs again.
  anvil.reset();
  // The old process had to be destroyed first: assigning directly would start the new anvil while
  // the old one still held the same port.
  anvil = std::make_unique<ChildProcess>(kAnvil, anvilArgs, std::vector<std::string>{}, dir.str());
  ASSERT_TRUE(
      test::waitUntil([&] { return !firingOf(hook, "height_regressed").is_null(); }, kPatience))
      << collector.process().output();
  const auto notice = firingOf(hook, "height_regressed");
  EXPECT_EQ(notice.at("node_id"), "restarted");
  EXPECT_NE(std::string(notice.at("summary").as_string()).find("height went back from "),
            std::string::npos)
      << notice;
  const auto doc = boost::json::parse(collector.request("GET", "/api/nodes").body);
  EXPECT_TRUE(nodeOf(doc, "restarted").at("height_regressed").is_object()) << doc;
  // Exactly one: the new chain's climb from 0 must not count as further regressions.
  EXPECT_EQ(nodeOf(doc, "restarted").at("height_regressions"), 1);
  // The line end in the searched text keeps a value such as 10 from passing as 1.
  EXPECT_NE(collector.request("GET", "/metrics")
                .body.find("nodeagent_node_height_regressions_total{node_id=\"restarted\"} 1\n"),
            std::string::npos);
}

// Two agents share the host, the node and the collector, and differ only in faketime's 30 s, so
// the punctual one is the control: its offset must stay near 0 and it must raise no notice.
TEST(ForesightEndToEnd, AnAgentWhoseClockRunsAheadFiresClockSkew) {
  if (access(kAnvil.c_str(), X_OK) != 0)
    GTEST_SKIP() << "anvil is not installed (scripts/setup.sh)";
  if (access(kFaketime.c_str(), X_OK) != 0)
    GTEST_SKIP() << "faketime is not installed (scripts/setup.sh)";
  TempDir dir;
  const std::uint16_t nodePort = test::freeLoopbackPort();
  ChildProcess anvil(
      kAnvil, {"--host", "127.0.0.1", "--port", std::to_string(nodePort), "--block-time", "1"}, {},
      dir.str());
  ASSERT_TRUE(test::waitUntil([&] { return test::loopbackAccepts(nodePort); }, kPatience))
      << "anvil did not start";
  FakeHttpServer hook([](const RecordedRequest&) { return Reply::status(200); });
  CollectorProcess collector(dir, {"-alert-rules", writeRules(dir, "clock_skew for = 2s\n"),
                                   "-webhook", hook.url() + "/hook"});
  auto skewed = startAgent(collector.url(), nodePort, "skewed", {kFaketime, "-f", "+30s"});
  auto punctual = startAgent(collector.url(), nodePort, "punctual");
  ASSERT_TRUE(test::waitUntil([&] { return !firingOf(hook, "clock_skew").is_null(); }, kPatience))
      << collector.process().output() << skewed->output();
  const auto notice = firingOf(hook, "clock_skew");
  EXPECT_EQ(notice.at("node_id"), "skewed");
  // The text stops at the decimal point, so any tenth from 30.0 to 30.9 matches.
  EXPECT_NE(std::string(notice.at("summary").as_string()).find("host clock 30."), std::string::npos)
      << notice;
  const auto doc = boost::json::parse(collector.request("GET", "/api/nodes").body);
  EXPECT_NEAR(nodeOf(doc, "skewed").at("clock_offset_seconds").to_number<double>(), 30, 1);
  EXPECT_NEAR(nodeOf(doc, "punctual").at("clock_offset_seconds").to_number<double>(), 0, 1);
  // Longer than the rule's 2 s "for", so an alert wrongly pending for the punctual agent has time
  // to fire before the notices are searched.
  std::this_thread::sleep_for(3s);
  for (const RecordedRequest& r : hook.requests())
    EXPECT_EQ(std::string(r.body).find("\"node_id\":\"punctual\""), std::string::npos) << r.body;
}

}  // namespace
}  // namespace nodeagent::collector
