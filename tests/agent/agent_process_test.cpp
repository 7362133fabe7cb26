// The built agent as operators run it: its standard error, its exit status and what reaches the
// collecting server, with nothing leaving the machine.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace nodeagent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeHttpServer;

const std::regex kHeader(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// A loopback TCP port that refuses every connection: bound, never listening, held for the test.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct SpawnOptions {
  std::vector<std::string> env;  // added to the controlled environment, later entries win
  bool ignoreSighup = false;
  bool ignoreSigpipe = false;
  bool closeStderrReader = false;  // standard error is a pipe nobody reads
};

struct Line {
  std::string text;    // without its line feed
  Clock::duration at;  // since the spawn
};

// One run of the agent binary with standard error on a pipe that the test reads line by line.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const SpawnOptions& options = {}) {
    static const ClosedPort nowhere;  // where anything not meant for a test server goes
    std::vector<std::string> env = {
        "TZ=UTC",
        "PUBLIC_IP_URL=" + nowhere.url() + "/?format=text",
        // Should anything still try HTTPS to the outside, it meets a proxy that refuses.
        "HTTPS_PROXY=" + nowhere.url(),
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    for (const auto& e : options.env) {
      // getenv finds the first entry of a name: replace, don't append.
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& old) { return old.rfind(name, 0) == 0; });
      env.push_back(e);
    }

    std::vector<std::string> argv = {NODE_AGENT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argvp, envp;
    for (auto& a : argv) argvp.push_back(a.data());
    argvp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    if (options.closeStderrReader) {
      ::close(fds[0]);
      fds[0] = -1;
    }
    start_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(fds[1], 2);
      signal(SIGHUP, options.ignoreSighup ? SIG_IGN : SIG_DFL);
      signal(SIGINT, SIG_DFL);
      signal(SIGPIPE, options.ignoreSigpipe ? SIG_IGN : SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(argvp[0], argvp.data(), envp.data());
      _exit(127);
    }
    ::close(fds[1]);
    err_ = fds[0];
  }

  ~AgentProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // The next whole line, or nullopt when standard error ended or TIMEOUT passed.
  std::optional<Line> readLine(Clock::duration timeout = 20s) {
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      std::size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        Line line{pending_.substr(0, nl), Clock::now() - start_};
        pending_.erase(0, nl + 1);
        all_ += line.text + "\n";
        return line;
      }
      if (eof_ || !fill(deadline)) return std::nullopt;
    }
  }

  // Every line until standard error ends.
  std::vector<std::string> readAllLines(Clock::duration timeout = 20s) {
    std::vector<std::string> lines;
    while (auto line = readLine(timeout)) lines.push_back(line->text);
    EXPECT_TRUE(eof_) << "standard error still open";
    EXPECT_EQ(pending_, "") << "unterminated last line";
    return lines;
  }

  // Everything read so far, line feeds included.
  const std::string& output() const { return all_; }

  // The wait status once the process ended, or nullopt after TIMEOUT.
  std::optional<int> waitExit(Clock::duration timeout = 20s) {
    Clock::time_point deadline = Clock::now() + timeout;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      usleep(10'000);
    } while (Clock::now() < deadline);
    return std::nullopt;
  }

  bool running() {
    int status = 0;
    if (exited_) return false;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    return true;
  }

 private:
  bool fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{err_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  bool exited_ = false;
  bool eof_ = false;
  std::string pending_;
  std::string all_;
  Clock::time_point start_;
};

// The message after a line's date and time header; fails the test when the header is missing.
std::string message(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, kHeader)) {
    ADD_FAILURE() << "line without date and time header: \"" << line << "\"";
    return line;
  }
  return m.suffix();
}

std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(message(l));
  return out;
}

bool exitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}
bool killedBy(std::optional<int> status, int sig) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
}

// The service manager's end of the notification socket: a Unix datagram socket bound to a path
// or, for "@name", to a name in the abstract namespace.
class NotifyListener {
 public:
  explicit NotifyListener(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    if (address_[0] == '@') addr.sun_path[0] = '\0';
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                              (address_[0] == '@' ? 0 : 1));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length), 0) << address_;
  }
  ~NotifyListener() {
    ::close(fd_);
    if (address_[0] == '/') ::unlink(address_.c_str());
  }

  // The next datagram, or nullopt after TIMEOUT.
  std::optional<std::string> receive(Clock::duration timeout) {
    pollfd p{fd_, POLLIN, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    if (::poll(&p, 1, static_cast<int>(ms)) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Every datagram already queued.
  std::vector<std::string> drain() {
    std::vector<std::string> all;
    while (auto d = receive(0ms)) all.push_back(*d);
    return all;
  }

 private:
  std::string address_;
  int fd_ = -1;
};

bool isCycleLine(const std::string& line) {
  return message(line).rfind("Failed to report to server: ", 0) == 0;
}

struct NotifyCase {
  const char* name;
  const char* listenAt;  // "{dir}" is a fresh directory; empty: no listener
  const char* notifyAt;  // NOTIFY_SOCKET; nullptr: unset
  bool failureLine;      // one line saying the service manager can't be told

  friend void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.name; }
};

class AgentNotifyTest : public ::testing::TestWithParam<NotifyCase> {};

// READY=1 once start-up is done, then one WATCHDOG=1 per cycle, each after the cycle's line; a
// socket that isn't there costs one line, and the agent goes on.
TEST_P(AgentNotifyTest, TellsTheServiceManagerOfStartAndOfEveryCycle) {
  const NotifyCase& c = GetParam();
  test::TempDir dir;
  auto expand = [&](std::string s) {
    if (auto at = s.find("{dir}"); at != std::string::npos) s.replace(at, 5, dir.str());
    if (auto at = s.find("{pid}"); at != std::string::npos)
      s.replace(at, 5, std::to_string(getpid()));
    return s;
  };
  std::optional<NotifyListener> listener;
  if (*c.listenAt) listener.emplace(expand(c.listenAt));
  SpawnOptions options;
  if (c.notifyAt) options.env.push_back("NOTIFY_SOCKET=" + expand(c.notifyAt));
  const bool told = listener && c.notifyAt && !c.failureLine;

  ClosedPort closed;
  AgentProcess agent({"-name-tag", "n1", "-server", closed.url(), "-interval", "1s"}, options);
  std::vector<std::string> datagrams;
  if (told) {
    auto ready = listener->receive(20s);
    ASSERT_TRUE(ready) << agent.output();
    datagrams.push_back(*ready);
  }
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i)
    if (auto line = agent.readLine()) lines.push_back(message(line->text));
  EXPECT_EQ(lines, (std::vector<std::string>{"Starting agent with node ID: n1",
                                             "Reporting to server: " + closed.url()}));
  if (c.failureLine) {
    auto line = agent.readLine();
    ASSERT_TRUE(line) << agent.output();
    EXPECT_EQ(message(line->text), "Failed to notify service manager: send to " +
                                       expand(c.notifyAt) + ": no such file or directory");
  }
  for (int cycle = 1; cycle <= 3; ++cycle) {
    auto line = agent.readLine();
    ASSERT_TRUE(line) << agent.output();
    EXPECT_TRUE(isCycleLine(line->text)) << line->text;
    if (told) {
      auto watchdog = listener->receive(10s);
      ASSERT_TRUE(watchdog) << "cycle " << cycle;
      datagrams.push_back(*watchdog);
    }
  }
  EXPECT_TRUE(agent.running());
  ::kill(agent.pid(), SIGTERM);
  EXPECT_TRUE(killedBy(agent.waitExit(), SIGTERM));
  for (const auto& line : agent.readAllLines()) ADD_FAILURE() << "line after the third: " << line;

  if (listener) {
    for (auto& d : listener->drain()) datagrams.push_back(d);
    std::vector<std::string> expected;
    if (told) expected = {"READY=1", "WATCHDOG=1", "WATCHDOG=1", "WATCHDOG=1"};
    EXPECT_EQ(datagrams, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentNotifyTest,
    ::testing::Values(NotifyCase{"SocketPath", "{dir}/notify.sock", "{dir}/notify.sock", false},
                      NotifyCase{"AbstractName", "@node-agent-test-{pid}", "@node-agent-test-{pid}",
                                 false},
                      NotifyCase{"Unset", "{dir}/notify.sock", nullptr, false},
                      NotifyCase{"MissingSocket", "", "{dir}/missing.sock", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Start-up refusals: the lines written, status 1, and not a byte sent to the server.
struct RefusalCase {
  const char* name;
  std::vector<std::string> args;  // "{server}" is replaced by the test server's URL
  std::vector<std::string> messages;

  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class AgentRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AgentRefusalTest, WritesItsLinesAndExitsWithStatusOneBeforeAnyReport) {
  const RefusalCase& c = GetParam();
  FakeHttpServer server;
  test::TempDir dir;
  auto expand = [&](std::string s) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{server}", server.url()},
                              {"{port}", std::to_string(server.port())},
                              {"{dir}", dir.str()}}) {
      for (std::size_t at; (at = s.find(key)) != std::string::npos;)
        s.replace(at, key.size(), value);
    }
    return s;
  };
  std::vector<std::string> args, expected;
  for (const auto& a : c.args) args.push_back(expand(a));
  for (const auto& m : c.messages) expected.push_back(expand(m));

  AgentProcess agent(args);
  auto lines = agent.readAllLines();
  EXPECT_EQ(messages(lines), expected) << agent.output();
  EXPECT_TRUE(exitedWith(agent.waitExit(), 1));
  EXPECT_EQ(agent.output().find("s3cret"), std::string::npos) << "password shown in the log";
  EXPECT_EQ(server.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentRefusalTest,
    ::testing::Values(
        RefusalCase{
            "NoNameTag", {"-server", "{server}", "-interval", "1s"}, {"name-tag is required"}},
        RefusalCase{
            "EmptyNameTag", {"-name-tag=", "-server", "{server}"}, {"name-tag is required"}},
        RefusalCase{"ZeroInterval",
                    {"-name-tag", "n1", "-server", "{server}", "-interval", "0"},
                    {"Starting agent with node ID: n1", "Reporting to server: {server}",
                     "Invalid interval: 0s (must be positive)"}},
        RefusalCase{"NegativeIntervalAndMaskedPassword",
                    {"--name-tag=n1", "-server", "http://ops:s3cret@127.0.0.1:{port}/base",
                     "-interval=-5s"},
                    {"Starting agent with node ID: n1",
                     "Reporting to server: http://ops:***@127.0.0.1:{port}/base",
                     "Invalid interval: -5s (must be positive)"}},
        // A "/" in a password: neither URL parses as written, and neither line shows it.
        RefusalCase{
            "UnreadableUrlsMaskThePassword",
            {"-name-tag", "n1", "-server", "http://ops:s3cret/x@127.0.0.1:{port}", "-local-rpc",
             "http://ops:s3cret/x@127.0.0.1:8545"},
            {"Starting agent with node ID: n1",
             "Reporting to server: http://ops:***@127.0.0.1:{port}",
             "Failed to connect to local node RPC: parse \"http://ops:***@127.0.0.1:8545\": "
             "invalid port \":***\" after host"}},
        // A tag ending in a line feed gives no empty line; one inside it splits the line.
        RefusalCase{"NameTagWithLineFeeds",
                    {"-name-tag", "edge\n", "-server", "{server}", "-interval", "0"},
                    {"Starting agent with node ID: edge", "Reporting to server: {server}",
                     "Invalid interval: 0s (must be positive)"}},
        RefusalCase{"NodeSocketMissing",
                    {"-name-tag", "n1", "-server", "{server}", "-local-rpc", "{dir}/missing.sock"},
                    {"Starting agent with node ID: n1", "Reporting to server: {server}",
                     "Failed to connect to local node RPC: dial unix {dir}/missing.sock: connect: "
                     "no such file or directory"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentProcessTest, ALineFeedInsideTheNameTagSplitsTheStartLine) {
  AgentProcess agent({"-name-tag", "a\nb", "-interval", "0"});
  auto lines = agent.readAllLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(message(lines[0]), "Starting agent with node ID: a");
  EXPECT_EQ(lines[1], "b");
  EXPECT_TRUE(exitedWith(agent.waitExit(), 1));
}

TEST(AgentProcessTest, KeepsReportingToAnUnreachableServer) {
  ClosedPort closed;
  AgentProcess agent({"-name-tag", "n1", "-server", closed.url(), "-interval", "1s"});
  auto first = agent.readLine();
  auto second = agent.readLine();
  ASSERT_TRUE(first && second) << agent.output();
  EXPECT_EQ(message(first->text), "Starting agent with node ID: n1");
  EXPECT_EQ(message(second->text), "Reporting to server: " + closed.url());

  std::string prefix = "Failed to report to server: failed to post to server: Post \"" +
                       closed.url() + "/api/report\": ";
  for (int cycle = 1; cycle <= 2; ++cycle) {
    auto line = agent.readLine();
    ASSERT_TRUE(line) << agent.output();
    EXPECT_EQ(message(line->text).rfind(prefix, 0), 0u) << line->text;
    EXPECT_GT(message(line->text).size(), prefix.size()) << "no reason given: " << line->text;
    // The CPU sample alone takes a second.
    if (cycle == 1) {
      EXPECT_GE(line->at, 1s);
    }
  }
  EXPECT_TRUE(agent.running());
  ::kill(agent.pid(), SIGTERM);
  EXPECT_TRUE(killedBy(agent.waitExit(), SIGTERM));
}

TEST(AgentProcessTest, PostsTheReportBodyAndLogsSuccess) {
  FakeHttpServer server;
  AgentProcess agent({"-name-tag", "rack-3&4", "-server", server.url(), "-interval", "1h", "-disks",
                      "/, /nonexistent-disk-path"});
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i)
    if (auto line = agent.readLine()) lines.push_back(line->text);
  EXPECT_EQ(messages(lines), (std::vector<std::string>{"Starting agent with node ID: rack-3&4",
                                                       "Reporting to server: " + server.url(),
                                                       "Successfully reported status"}))
      << agent.output();
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  auto request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/report");
  EXPECT_EQ(request.header("Content-Type"), "application/json");

  boost::json::error_code ec;
  auto body = boost::json::parse(request.body, ec);
  ASSERT_FALSE(ec) << request.body;
  ASSERT_TRUE(body.is_object()) << request.body;
  const auto& report = body.as_object();
  std::vector<std::string> keys;
  for (const auto& member : report) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "cpu_usage", "memory_usage", "memory_total",
                                            "memory_free", "disk_infos", "private_ip", "public_ip",
                                            "height", "timestamp", "last_heartbeat"}));
  EXPECT_EQ(report.at("node_id"), "rack-3&4");
  EXPECT_EQ(request.body.find("&"), std::string::npos) << "& travels escaped";
  ASSERT_TRUE(report.at("disk_infos").is_array());
  const auto& disks = report.at("disk_infos").as_array();
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].at("path"), "/");
  EXPECT_EQ(disks[1].at("path"), "/nonexistent-disk-path");
  EXPECT_EQ(disks[1].at("total"), 0);
  EXPECT_EQ(report.at("public_ip"), "unknown");
  EXPECT_EQ(report.at("height"), "N/A");
  EXPECT_EQ(report.at("last_heartbeat"), "0001-01-01T00:00:00Z");
  std::string stamp(report.at("timestamp").as_string());
  EXPECT_TRUE(
      std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z)")))
      << stamp;

  // One hour to the next report: nothing more arrives meanwhile.
  EXPECT_FALSE(agent.readLine(1500ms)) << agent.output();
  EXPECT_EQ(server.requests().size(), 1u);
}

// The local date and time of TZ heads every line.
std::time_t headerTime(const std::string& line) {
  std::tm t{};
  EXPECT_TRUE(strptime(line.c_str(), "%Y/%m/%d %H:%M:%S ", &t)) << line;
  return timegm(&t);
}

TEST(AgentProcessTest, TheHeaderFollowsTheTimeZone) {
  std::time_t before = std::time(nullptr);
  AgentProcess utc({"-interval", "0"});
  AgentProcess kathmandu({"-interval", "0"}, {.env = {"TZ=Asia/Kathmandu"}});
  auto utcLine = utc.readLine();
  auto kathmanduLine = kathmandu.readLine();
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(utcLine && kathmanduLine);
  std::time_t u = headerTime(utcLine->text);
  EXPECT_GE(u, before);
  EXPECT_LE(u, after);
  EXPECT_NEAR(static_cast<double>(headerTime(kathmanduLine->text) - u), 5 * 3600 + 45 * 60, 2);
}

// Bit SIG-1 of a mask line ("SigIgn:\t0000000000001001") of /proc/PID/status.
bool ignores(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigIgn:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  ADD_FAILURE() << "no SigIgn line for " << pid;
  return false;
}

TEST(AgentProcessTest, AHangUpIgnoredAtStartStaysIgnored) {
  ClosedPort closed;
  AgentProcess agent({"-name-tag", "n1", "-server", closed.url(), "-interval", "1s"},
                     {.env = {}, .ignoreSighup = true});
  ASSERT_TRUE(agent.readLine());
  ASSERT_TRUE(agent.readLine());
  EXPECT_TRUE(ignores(agent.pid(), SIGHUP));
  ::kill(agent.pid(), SIGHUP);
  auto report = agent.readLine();  // still reporting after the hang-up
  ASSERT_TRUE(report) << agent.output();
  EXPECT_NE(message(report->text).find("Failed to report to server: "), std::string::npos);
  EXPECT_TRUE(agent.running());
  ::kill(agent.pid(), SIGTERM);
  EXPECT_TRUE(killedBy(agent.waitExit(), SIGTERM));
}

TEST(AgentProcessTest, SignalsKeepTheirDefaultEffect) {
  ClosedPort closed;
  for (int sig : {SIGHUP, SIGINT}) {
    AgentProcess agent({"-name-tag", "n1", "-server", closed.url(), "-interval", "1s"});
    ASSERT_TRUE(agent.readLine());
    EXPECT_FALSE(ignores(agent.pid(), sig));
    ::kill(agent.pid(), sig);
    EXPECT_TRUE(killedBy(agent.waitExit(), sig)) << sig;
  }
}

TEST(AgentProcessTest, AClosedLogPipeEndsTheAgentAsTheBrokenPipeSignalDoes) {
  // Even with the signal ignored by whoever started it, the agent does not run on blind.
  for (bool ignored : {false, true}) {
    AgentProcess agent({"-name-tag", "n1", "-interval", "1s"},
                       {.env = {}, .ignoreSigpipe = ignored, .closeStderrReader = true});
    EXPECT_TRUE(killedBy(agent.waitExit(), SIGPIPE)) << "ignored " << ignored;
  }
}

}  // namespace
}  // namespace nodeagent
