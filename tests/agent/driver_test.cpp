/*
 * Tests the agent's main loop without network, node or real time. DriverTest hands the Driver
 * replacement functions for logging, connecting, collecting, reporting and notifying; they append
 * to one shared event list and move a fake clock on by set spans. A test sets the fixture's
 * fields, calls makeDriver(), then start() once, then cycle() as often as it needs, and compares
 * events and times with exact lists. The refusal tests use the same fixture, but expect start() to
 * return a fatal error.
 */
#include "agent/driver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_monotonic_clock.hpp"

namespace nodeagent {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Exists only because a NodeClient is built from a transport. The collect function here does no
// more than record the node pointer, so a fixed error is enough of an answer.
class NoTransport final : public RpcTransport {
 public:
  Result<RpcAnswer> roundTrip(const std::string&, const std::string&,
                              std::chrono::milliseconds) override {
    return Error{"unused"};
  }
};

// Drives a Driver with fakes that record what happens, in order, and when.
class DriverTest : public ::testing::Test {
 protected:
  DriverTest() {
    config.ServerURL = "http://collector.test:8080";
    // Nanoseconds, so 5 s.
    config.Interval = 5'000'000'000;
    config.DiskPaths = {"/"};
    config.NameTag = "node-1";
  }

  // The functions capture this and the clock is passed by address, so the Driver must not outlive
  // the fixture. Delays and errors are read when a function runs and may change later, but
  // keepAliveEvery is copied here and must be set before the call.
  Driver makeDriver() {
    DriverSeams seams;
    seams.clock = &clock;
    seams.log = [this](std::string_view line) { events.push_back("log " + std::string(line)); };
    seams.connect = [this](std::string_view endpoint) -> Result<std::unique_ptr<NodeClient>> {
      events.push_back("connect " + std::string(endpoint));
      // Time moves before the error check, so a failed connection takes as long as a good one.
      clock.advance(connectTakes);
      if (!connectError.empty()) return Error{connectError};
      auto node = std::make_unique<NodeClient>(std::make_unique<NoTransport>());
      // Ownership passes to the Driver with the returned pointer; this plain copy only lets a test
      // compare addresses.
      opened = node.get();
      return node;
    };
    seams.collect = [this](const AgentConfig& c, NodeClient* node) {
      events.push_back("collect");
      // Taken before the clock moves, so it is the start of the cycle and not the end of the
      // collection.
      cycleStarts.push_back(clock.now() - origin);
      nodesSeen.push_back(node);
      clock.advance(collectTakes);
      NodeStatus status;
      // Carries the name tag into the report event, which shows that the status collected is the
      // status sent.
      status.NodeID = c.NameTag;
      return status;
    };
    seams.report = [this](NodeStatus status, std::string_view server) -> Result<void> {
      events.push_back("report " + status.NodeID + " " + std::string(server));
      clock.advance(reportTakes);
      // Counts failed reports too, so the index stays the number of the attempt. Attempts past the
      // end of reportErrors succeed.
      std::size_t n = reportsSent++;
      if (n < reportErrors.size() && !reportErrors[n].empty()) return Error{reportErrors[n]};
      return {};
    };
    seams.notify = [this](std::string_view message) -> Result<void> {
      events.push_back("notify " + std::string(message));
      // Notifying takes no time on the fake clock, so these times show exactly when the driver
      // made the call.
      notifyTimes.push_back(clock.now() - origin);
      if (!notifyError.empty()) return Error{notifyError};
      return {};
    };
    seams.keepAliveEvery = keepAliveEvery;
    // Recorded times are relative to this moment, so the fake clock's starting value does not
    // matter.
    origin = clock.now();
    return Driver(config, std::move(seams));
  }

  AgentConfig config;
  test::FakeMonotonicClock clock;
  nanoseconds origin{0};
  nanoseconds connectTakes{0};
  nanoseconds collectTakes = seconds(1);
  nanoseconds reportTakes{0};
  std::string connectError;
  std::vector<std::string> reportErrors;  // per report; empty text: success
  std::size_t reportsSent = 0;
  std::string notifyError;
  // Left at zero, a cycle sends just one watchdog ping, after its report, and none while it waits.
  nanoseconds keepAliveEvery{0};

  std::vector<std::string> events;
  std::vector<nanoseconds> cycleStarts;
  std::vector<nanoseconds> notifyTimes;
  std::vector<NodeClient*> nodesSeen;
  NodeClient* opened = nullptr;
};

// The full event list fixes the order: both start lines, the connection, READY=1, and only then
// the first collection.
TEST_F(DriverTest, StartsInOrderAndReportsAtOnceThenOnTheGrid) {
  config.LocalRpc = "/run/node.ipc";
  connectTakes = seconds(3);  // counts against the first interval: the ticker is already running
  Driver driver = makeDriver();
  ASSERT_FALSE(driver.start().has_value());
  for (int i = 0; i < 3; ++i) driver.cycle();

  EXPECT_EQ(events,
            (std::vector<std::string>{
                "log Starting agent with node ID: node-1",
                "log Reporting to server: http://collector.test:8080", "connect /run/node.ipc",
                "notify READY=1", "collect", "report node-1 http://collector.test:8080",
                "log Successfully reported status", "notify WATCHDOG=1", "collect",
                "report node-1 http://collector.test:8080", "log Successfully reported status",
                "notify WATCHDOG=1", "collect", "report node-1 http://collector.test:8080",
                "log Successfully reported status", "notify WATCHDOG=1"}));
  // Ticks fall at 5, 10 and 15 s from the start. The first cycle begins at 3 s, when the
  // connection is open, and ends its work at 4 s; the second waits only until 5 s, not until 8 s.
  EXPECT_EQ(cycleStarts, (std::vector<nanoseconds>{seconds(3), seconds(5), seconds(10)}));
  ASSERT_NE(opened, nullptr);
  // The node opened at the start is used again in each cycle; there is no second connection.
  EXPECT_EQ(nodesSeen, (std::vector<NodeClient*>{opened, opened, opened}));
}

// The fixture leaves LocalRpc unset, so start() must succeed without calling connect, and collect
// must cope with a null node.
TEST_F(DriverTest, WithoutAnEndpointNothingIsOpenedAndCollectionsGetNoNode) {
  Driver driver = makeDriver();
  ASSERT_FALSE(driver.start().has_value());
  driver.cycle();
  // rfind with position 0 matches only at the start of the text, so this is a prefix test.
  for (const auto& e : events) EXPECT_EQ(e.rfind("connect", 0), std::string::npos) << e;
  EXPECT_EQ(nodesSeen, std::vector<NodeClient*>{nullptr});
}

// The three entries cover attempts 0 to 2: a failure, a success (empty text) and a failure.
// Attempt 3 lies past the end of the list and succeeds, which gives the four lines expected.
TEST_F(DriverTest, EachOutcomeGetsOneLineAndFailuresDoNotStopTheLoop) {
  reportErrors = {"server returned status: 404", "",
                  "failed to post to server: Post \"http://collector.test:8080/api/report\": "
                  "dial tcp 10.0.0.1:8080: connect: connection refused"};
  Driver driver = makeDriver();
  ASSERT_FALSE(driver.start().has_value());
  // Drops the start lines, so only those written by the cycles are compared.
  events.clear();
  for (int i = 0; i < 4; ++i) driver.cycle();
  std::vector<std::string> lines;
  // Keeps the log events and cuts off their four-character "log " prefix.
  for (const auto& e : events)
    if (e.rfind("log ", 0) == 0) lines.push_back(e.substr(4));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Failed to report to server: server returned status: 404",
                       "Successfully reported status",
                       "Failed to report to server: failed to post to server: Post "
                       "\"http://collector.test:8080/api/report\": dial tcp 10.0.0.1:8080: "
                       "connect: connection refused",
                       "Successfully reported status"}));
}

// Each cycle takes 1 + 7 = 8 s, so the next 5 s tick has already passed when it ends and the
// following cycle starts at once, at 0, 8, 16 and 24 s.
TEST_F(DriverTest, ASlowServerMakesCyclesRunBackToBackWithoutCatchingUp) {
  reportTakes = seconds(7);  // 1 s collection + 7 s report at a 5 s interval
  Driver driver = makeDriver();
  ASSERT_FALSE(driver.start().has_value());
  for (int i = 0; i < 4; ++i) driver.cycle();
  EXPECT_EQ(cycleStarts,
            (std::vector<nanoseconds>{seconds(0), seconds(8), seconds(16), seconds(24)}));
}

// The ping span counts from the end of the cycle's work, at 1 s. Pings then follow at 46, 91 and
// so on up to 1 + 45 * 13 = 586 s; a fourteenth would fall at 631 s, after the tick at 600 s. The
// second cycle repeats this from 600 s, and its pings are in the list because cycle() waits for
// the next tick before it returns.
TEST_F(DriverTest, DuringALongWaitTheWatchdogIsPingedAtTheGivenSpan) {
  config.Interval = 600'000'000'000;  // 10 min
  keepAliveEvery = seconds(45);
  Driver driver = makeDriver();
  ASSERT_FALSE(driver.start().has_value());
  driver.cycle();
  driver.cycle();
  std::vector<nanoseconds> expected = {seconds(0)};  // READY=1
  for (nanoseconds cycle : {seconds(0), seconds(600)}) {
    expected.push_back(cycle + seconds(1));  // after the cycle's 1 s of work
    for (int k = 1; k <= 13; ++k) expected.push_back(cycle + seconds(1 + 45 * k));
  }
  EXPECT_EQ(notifyTimes, expected);
  EXPECT_EQ(cycleStarts, (std::vector<nanoseconds>{seconds(0), seconds(600)}));
}

// Every notification fails here, yet only the first failure, for READY=1, is logged. The later
// watchdog pings are still attempted but add no line, so a lasting fault does not fill the log.
TEST_F(DriverTest, AServiceManagerThatCanNotBeToldGetsOneLineAndTheLoopGoesOn) {
  notifyError = "send to /run/missing.sock: no such file or directory";
  Driver driver = makeDriver();
  ASSERT_FALSE(driver.start().has_value());
  for (int i = 0; i < 3; ++i) driver.cycle();
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "log Starting agent with node ID: node-1",
                "log Reporting to server: http://collector.test:8080", "notify READY=1",
                "log Failed to notify service manager: send to /run/missing.sock: no "
                "such file or directory",
                "collect", "report node-1 http://collector.test:8080",
                "log Successfully reported status", "notify WATCHDOG=1", "collect",
                "report node-1 http://collector.test:8080", "log Successfully reported status",
                "notify WATCHDOG=1", "collect", "report node-1 http://collector.test:8080",
                "log Successfully reported status", "notify WATCHDOG=1"}));
}

// One start that must be refused: the settings to use, the events expected up to that point, and
// the message start() returns.
struct RefusalCase {
  const char* name;
  std::string nameTag;
  std::int64_t interval;
  std::string localRpc;
  std::string connectError;
  std::vector<std::string> expectedEvents;  // before the fatal line
  std::string fatal;
};

// Adds the case parameter to the ordinary fixture, so the refusals run against the same recording
// functions.
class DriverRefusalTest : public DriverTest, public ::testing::WithParamInterface<RefusalCase> {};

// The fatal message comes back from start() and is not logged, so it must not appear among the
// events.
TEST_P(DriverRefusalTest, RefusesBeforeAnyReport) {
  const RefusalCase& c = GetParam();
  config.NameTag = c.nameTag;
  config.Interval = c.interval;
  config.LocalRpc = c.localRpc;
  connectError = c.connectError;
  Driver driver = makeDriver();
  auto fatal = driver.start();
  ASSERT_TRUE(fatal.has_value());
  EXPECT_EQ(fatal->message, c.fatal);
  EXPECT_EQ(fatal->status, 1);
  EXPECT_EQ(events, c.expectedEvents);
}

// These lines repeat the name tag and server URL set in the DriverTest constructor and must change
// with them.
const std::vector<std::string> kStartLines = {
    "log Starting agent with node ID: node-1",
    "log Reporting to server: http://collector.test:8080"};

// Works on a copy, since other cases use kStartLines unchanged.
std::vector<std::string> startLinesThen(std::vector<std::string> more) {
  std::vector<std::string> all = kStartLines;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// The cases also fix the order of the checks. Every one sets an endpoint, so a missing connect
// event proves that start() stopped earlier: an empty name tag is refused before any line is
// logged, a bad interval after the two start lines but before connecting. The last argument turns
// the name field into the test's suffix, which must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverRefusalTest,
    ::testing::Values(
        RefusalCase{
            "NoNameTag", "", 5'000'000'000, "/run/node.ipc", "", {}, "name-tag is required"},
        RefusalCase{"ZeroInterval", "node-1", 0, "/run/node.ipc", "", kStartLines,
                    "Invalid interval: 0s (must be positive)"},
        RefusalCase{"NegativeInterval", "node-1", -5'000'000'000, "/run/node.ipc", "", kStartLines,
                    "Invalid interval: -5s (must be positive)"},
        RefusalCase{"NodeUnreachable", "node-1", 5'000'000'000, "/run/node.ipc",
                    "dial unix /run/node.ipc: connect: no such file or directory",
                    startLinesThen({"connect /run/node.ipc"}),
                    "Failed to connect to local node RPC: dial unix /run/node.ipc: connect: no "
                    "such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nodeagent
