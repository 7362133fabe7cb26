// The built agent against a hostile node on its Unix socket: an error message of a megabyte, a
// large batch of elements that are no messages, and an answer with very many members. Seen from
// outside, each may raise the agent's peak resident memory (VmHWM) by at most twice its size plus
// 8 MiB over what a normal cycle needs; what the agent writes back stays within the reply budget;
// the agent keeps running with one report line per cycle; and every report stays within the
// largest size a peer can cause.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_node.hpp"
#include "support/fault_agent.hpp"
#include "support/fault_http_peer.hpp"
#include "support/temp_dir.hpp"

namespace nodeagent::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
// Error replies to one node message, in bytes written.
constexpr std::size_t kReplyBudget = kMiB;
// The longest height text a peer can cause: "fetch error:", an HTTP node's status text and its
// error page, each cut after 4096 bytes with "..." appended.
constexpr std::size_t kMaxHeightText = 12 + 4099 + 2 + 4099;
// The echo service's answer is cut like every other peer text.
constexpr std::size_t kMaxPublicIpText = 4099;
// Every byte of a text may take six in the body ("\u003c"); the rest of a report with this run's
// name tag and one disk path is far below 1 KiB.
constexpr std::size_t kMaxReportBody = 1024 + 6 * (kMaxHeightText + kMaxPublicIpText);

std::size_t peakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

std::string answer(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"result":"0x10"})"
         "\n";
}

struct Cycle {
  std::string name;
  std::string input;   // what the node sends for the cycle's request ("": the plain answer)
  std::string height;  // the report's height text
};

TEST(FaultHostileNode, MemoryWriteBackAndReportsStayBounded) {
  // Request id N belongs to cycle N. The cycles come in growing input size.
  const std::string errorAnswer = R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":")" +
                                  std::string(kMiB, '<') + "\"}}\n";
  // The batch ends the stream before the answer after it is read.
  std::string batch = "[";
  for (std::size_t i = 0; i < kMiB; ++i) batch += "1,";
  batch += "1]\n" + answer("3");
  // An answer to an id nobody waits for, then the awaited one.
  std::string members = R"({"jsonrpc":"2.0","id":0,"result":"0x10")";
  for (int i = 0; members.size() < 4 * kMiB; ++i) {
    char member[32];
    std::snprintf(member, sizeof member, ",\"m%07d\":0", i);
    members += member;
  }
  members += "}\n" + answer("4");
  const std::vector<Cycle> cycles = {
      {"normal", "", "16"},
      {"error message of a megabyte", errorAnswer, "fetch error:" + std::string(4096, '<') + "..."},
      {"batch of a million numbers", batch,
       "fetch error:error replies to a node message exceed 1048576 bytes"},
      {"answer with 300k members", members, "16"},
      {"normal again", "", "16"},
  };

  nodeagent::test::TempDir dir;
  const std::string path = dir.str() + "/node.ipc";
  nodeagent::test::FakeUnixNode node(path);
  node.setHandler([&](nodeagent::test::Connection& conn, const std::string& line) {
    if (line.find("\"method\"") == std::string::npos) return;  // one of the agent's replies
    const std::string id = nodeagent::test::idOf(line);
    const std::size_t n = std::stoul(id);
    const bool scripted = n >= 1 && n <= cycles.size() && !cycles[n - 1].input.empty();
    conn.send(scripted ? cycles[n - 1].input : answer(id));
  });
  FaultHttpPeer collector, echo;
  collector.always(Act::ok());
  echo.always(Act::ok("203.0.113.7\n"));

  AgentRun agent(
      NODE_AGENT_BINARY,
      {"-name-tag", "hostile", "-interval", "1s", "-server", collector.url(), "-local-rpc", path},
      {"TZ=UTC", "PUBLIC_IP_URL=" + echo.url() + "/?format=text"});
  ASSERT_TRUE(agent.waitForLines(2, 20s)) << agent.partial();

  std::vector<std::size_t> peaks;
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    ASSERT_TRUE(agent.waitForLines(3 + i, 30s))
        << "cycle " << i + 1 << " (" << cycles[i].name << ") logged no report line; the agent "
        << (agent.alive() ? "runs" : agent.describeEnd());
    peaks.push_back(peakResidentBytes(agent.pid()));
  }
  ASSERT_TRUE(agent.alive()) << agent.describeEnd();
  const auto lines = agent.lines();
  agent.kill();

  ASSERT_EQ(lines.size(), 2 + cycles.size()) << "one report line per cycle";
  for (std::size_t i = 0; i < cycles.size(); ++i)
    EXPECT_NE(lines[2 + i].text.find("Successfully reported status"), std::string::npos)
        << lines[2 + i].text;

  const auto reports = collector.arrivals();
  ASSERT_EQ(reports.size(), cycles.size());
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    SCOPED_TRACE(cycles[i].name);
    const std::string& body = reports[i].request.body;
    EXPECT_LE(body.size(), kMaxReportBody);
    boost::system::error_code ec;
    auto report = boost::json::parse(body, ec);
    ASSERT_FALSE(ec) << body.substr(0, 200);
    ASSERT_TRUE(report.is_object() && report.as_object().contains("height"));
    const std::string height(report.at("height").as_string());
    EXPECT_LE(height.size(), kMaxHeightText);
    EXPECT_TRUE(height == cycles[i].height) << height.substr(0, 200);
  }

  // Written back: the requests and at most one reply budget (the batch's).
  std::size_t written = 0;
  for (const auto& line : node.received()) written += line.size() + 1;
  EXPECT_LE(written, kReplyBudget + 1024);

  // Memory: each hostile input (the cycles come in growing size) against the normal cycle.
  if (NODE_AGENT_SANITIZED) {
    std::printf("peak memory not checked: the agent is a sanitizer build\n");
    return;
  }
  const std::size_t baseline = peaks[0];
  ASSERT_GT(baseline, 0u);
  for (std::size_t i = 1; i < cycles.size(); ++i) {
    const std::size_t size = cycles[i].input.size();
    const std::size_t rise = peaks[i] - baseline;
    std::printf("%-30s input %9zu bytes, peak resident %9zu bytes (+%zu)\n", cycles[i].name.c_str(),
                size, peaks[i], rise);
    if (size > 0) {
      EXPECT_LE(rise, 2 * size + 8 * kMiB) << cycles[i].name;
    }
  }
}

}  // namespace
}  // namespace nodeagent::test
