// The built agents reporting to the built collector: several at once at a short interval, in
// the clear, with HTTP Basic credentials in the server URL, and over HTTPS.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collector/report_parser.hpp"
#include "store/report_store.hpp"
#include "support/collector_process.hpp"

namespace nodeagent::collector {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::CollectorProcess;
using test::TempDir;

// A loopback port that refuses connections (bound, never listening): where the agent's public
// address lookup goes, so that nothing leaves the machine.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The port was left at 0, so bind lets the kernel choose a free one. getsockname then writes
    // the chosen port into addr, in network byte order, hence ntohs for the URL.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  // The socket stays open until here to hold the port; once released, another process could listen
  // on it and answer.
  ~ClosedPort() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// Runs an agent with a one-second interval against the given server. Entries in env are for one
// test, such as a CA file; the common ones are added behind them.
std::unique_ptr<ChildProcess> startAgent(const std::string& nameTag, const std::string& server,
                                         std::vector<std::string> env = {}) {
  // Static, so all agents share one port and it stays held until the test program ends.
  static const ClosedPort nowhere;
  env.push_back("TZ=UTC");
  env.push_back("PUBLIC_IP_URL=" + nowhere.url() + "/?format=text");
  env.push_back("HTTPS_PROXY=" + nowhere.url());
  env.push_back("NO_PROXY=127.0.0.1");
  return std::make_unique<ChildProcess>(
      NODE_AGENT_BINARY,
      std::vector<std::string>{"-name-tag", nameTag, "-interval", "1s", "-server", server}, env);
}

// Reports stored per node, read with a store handle of the test's own.
std::size_t storedReports(const std::string& db, const std::string& nodeId) {
  auto store = store::openStore(db);
  // A store that can't be opened or read yet counts as no reports, so waitForReports simply tries
  // again.
  if (!store) return 0;
  auto reports = (*store)->reports(nodeId, 0, std::numeric_limits<store::Nanos>::max(), 100);
  if (!reports) return 0;
  for (const auto& r : *reports) {
    // What is stored is what the agent sent, and it reads as a report.
    const ParsedReport parsed = parseReport(r.body);
    // These checks run on every poll, and a failed EXPECT stays recorded even if a later poll
    // finds enough reports.
    EXPECT_FALSE(parsed.problem) << r.body;
    EXPECT_EQ(parsed.status.NodeID, nodeId);
    EXPECT_EQ(r.status.Height, "N/A");
  }
  return reports->size();
}

// Waits until each node has at least COUNT stored reports.
bool waitForReports(const std::string& db, const std::vector<std::string>& nodes,
                    std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    // Once one node falls short, the && skips reading the others in this round.
    for (const auto& n : nodes) all = all && storedReports(db, n) >= count;
    if (all) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

std::set<std::string> fleetNodes(const std::string& json) {
  std::set<std::string> ids;
  // Invalid JSON throws here and fails the test.
  const auto fleet = boost::json::parse(json);
  for (const auto& n : fleet.at("nodes").as_array()) {
    // The agents have just reported, so a node listed as stale is an error.
    EXPECT_FALSE(n.at("stale").as_bool());
    ids.insert(std::string(n.at("node_id").as_string()));
  }
  return ids;
}

TEST(AgentToCollector, SeveralAgentsReportAndTheFleetListsThem) {
  // Declared before the processes and so destroyed after them, as their files are in it.
  TempDir dir;
  CollectorProcess collector(dir);
  const std::vector<std::string> nodes = {"e2e-1", "e2e-2", "e2e-3"};
  std::vector<std::unique_ptr<ChildProcess>> agents;
  for (const auto& n : nodes) agents.push_back(startAgent(n, collector.url()));

  ASSERT_TRUE(waitForReports(collector.db(), nodes, 3)) << collector.process().output();
  const auto fleet = collector.request("GET", "/api/nodes");
  EXPECT_EQ(fleetNodes(fleet.body), std::set<std::string>(nodes.begin(), nodes.end()));
  // Each agent kept one connection for all its reports: three, and this test's two requests.
  const auto metrics = collector.request("GET", "/metrics").body;
  // The newline in front and the space behind pick the sample line itself; in HELP and TYPE lines
  // a space comes before the name.
  const std::string served = "\nnodeagent_collector_connections_total ";
  // Taking two characters makes the newline part of the check, so 50 or 51 can't pass for 5. The
  // polling above adds no connection, since it reads the database directly.
  EXPECT_EQ(metrics.substr(metrics.find(served) + served.size(), 2), "5\n");
  for (auto& agent : agents) {
    const auto line = agent->waitForLine(std::regex("Successfully reported status"), 5s);
    EXPECT_TRUE(line) << agent->output();
  }
}

TEST(AgentToCollector, AgentsSendTheCredentialsOfTheServerUrl) {
  TempDir dir;
  // Creates the password file with a bcrypt hash; a nonzero exit skips the test.
  if (std::system(("htpasswd -B -c -b '" + (dir.path() / "users").string() +
                   "' agent 'pa ss' >/dev/null 2>&1")
                      .c_str()) != 0)
    GTEST_SKIP() << "htpasswd (apache2-utils) is not installed";
  CollectorProcess collector(dir, {"-auth-file", (dir.path() / "users").string()});
  const std::string hostPort = collector.url().substr(std::string("http://").size());
  // The space in the password must be written %20 in a URL; the login works only if the agent
  // decodes it before sending.
  auto good = startAgent("e2e-auth", "http://agent:pa%20ss@" + hostPort);
  auto bad = startAgent("e2e-wrong", "http://agent:wrong@" + hostPort);

  ASSERT_TRUE(waitForReports(collector.db(), {"e2e-auth"}, 2)) << good->output();
  const auto refused =
      bad->waitForLine(std::regex("Failed to report to server: server returned status: 401"), 10s);
  EXPECT_TRUE(refused) << bad->output();
  // The refused report must not reach the store, whatever the agent printed.
  EXPECT_EQ(storedReports(collector.db(), "e2e-wrong"), 0u);

  good.reset();
  bad.reset();
  // The collector has to exit before its output is drained, or lines written during shutdown could
  // be missed.
  collector.process().signal(SIGTERM);
  ASSERT_TRUE(collector.process().waitExit());
  const std::string log = collector.process().drain();
  EXPECT_EQ(log.find("pa ss"), std::string::npos) << log;
  // The node name e2e-wrong contains this word too, so the log may name neither the password nor
  // the refused node.
  EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
}

TEST(AgentToCollector, AgentsReportOverHttps) {
  TempDir dir;
  const std::string pki = (dir.path() / "pki").string();
  // The script writes the CA and the server's certificate and key used below.
  if (std::system(("bash '" NODE_AGENT_SOURCE_DIR "/tests/e2e/net_test_pki.bash' '" + pki +
                   "' >/dev/null 2>&1")
                      .c_str()) != 0)
    GTEST_SKIP() << "openssl is not installed";
  CollectorProcess collector(dir,
                             {"-tls-cert", pki + "/server.pem", "-tls-key", pki + "/server.key"});
  // Makes sure the collector really serves TLS, so that the reports below can't have come over
  // plain HTTP.
  ASSERT_NE(collector.process().output().find("Listening (HTTPS) on 127.0.0.1:"),
            std::string::npos);
  const std::string url = "https://127.0.0.1:" + std::to_string(collector.port());
  // SSL_CERT_FILE makes OpenSSL trust the test CA, which no system store knows.
  auto agent = startAgent("e2e-tls", url, {"SSL_CERT_FILE=" + pki + "/ca.pem"});
  ASSERT_TRUE(waitForReports(collector.db(), {"e2e-tls"}, 2)) << agent->output();

  // Plain HTTP on the HTTPS port gets no answer and is closed.
  test::HttpConnection plain(collector.port());
  plain.send(test::httpRequest("GET", "/healthz"));
  EXPECT_FALSE(plain.read(3s));
}

}  // namespace
}  // namespace nodeagent::collector
