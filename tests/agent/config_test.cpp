/*
 * Checks command line parsing through parseArguments, through parseConfig on a C-style argv, and
 * by running the built agent as a child process. The table tests send each row through parse(),
 * which puts a fixed program path in front, then compare the outcome with defaults() or kUsage.
 * Those two hold the expected defaults and help text, so they have to change together with the
 * parser. The process tests capture both output streams through pipes and reuse kUsage with the
 * binary's own path in its first line.
 */
#include "agent/config.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nodeagent {
namespace {

// Intervals are signed 64-bit counts of nanoseconds: 5 * kSecond is 5,000,000,000, which would not
// fit in 32 bits.
constexpr std::int64_t kSecond = 1'000'000'000;

// Compared byte for byte, so the tabs and the final newline count. The path in the first line must
// equal the one parse() inserts.
const std::string kUsage =
    "Usage of /usr/local/bin/node-agent:\n"
    "  -disks string\n"
    "    \tComma-separated list of disk paths to monitor (e.g., /,/data,/logs) (default \"/\")\n"
    "  -interval duration\n"
    "    \tReport interval (default 5s)\n"
    "  -local-rpc string\n"
    "    \tLocal Node RPC URL\n"
    "  -name-tag string\n"
    "    \tName tag\n"
    "  -server string\n"
    "    \tServer URL (default \"http://localhost:8080\")\n";

// Takes the arguments by value so that it can insert the program name at index 0. Without it, the
// first flag of a row would be taken as the program name and not parsed.
ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/node-agent");
  return parseArguments(args);
}

// LocalRpc and NameTag keep whatever a default-constructed AgentConfig holds; the three fields set
// here are the ones whose defaults the usage text prints.
AgentConfig defaults() {
  AgentConfig config;
  config.ServerURL = "http://localhost:8080";
  config.Interval = 5 * kSecond;
  config.DiskPaths = {"/"};
  return config;
}

// EXPECT rather than ASSERT lets one run show every field that differs. A field added to
// AgentConfig needs a line here, or a wrong value in it would go unnoticed.
void expectSameConfig(const AgentConfig& actual, const AgentConfig& expected) {
  EXPECT_EQ(actual.ServerURL, expected.ServerURL);
  EXPECT_EQ(actual.Interval, expected.Interval);
  EXPECT_EQ(actual.LocalRpc, expected.LocalRpc);
  EXPECT_EQ(actual.DiskPaths, expected.DiskPaths);
  EXPECT_EQ(actual.NameTag, expected.NameTag);
}

// Each row edits a fresh copy of the defaults, so a field it leaves alone must keep its default.
// The rows pin these rules: one dash equals two, the last of repeated flags wins, only the first
// '=' separates name from value, and an explicit empty value replaces the default. A flag without
// '=' takes the next argument whatever it looks like, so "-server" followed by "-interval" gives
// the URL "-interval".
TEST(ParseArguments, BuildsTheRecordFromEveryFormOfFlag) {
  const struct {
    std::vector<std::string> args;
    std::function<void(AgentConfig&)> change;
  } cases[] = {
      {{}, [](AgentConfig&) {}},
      {{"-name-tag=a"}, [](AgentConfig& c) { c.NameTag = "a"; }},
      {{"--name-tag=a"}, [](AgentConfig& c) { c.NameTag = "a"; }},
      {{"-name-tag", "a"}, [](AgentConfig& c) { c.NameTag = "a"; }},
      {{"--name-tag", "a"}, [](AgentConfig& c) { c.NameTag = "a"; }},
      {{"-name-tag", "a", "-name-tag", "b"}, [](AgentConfig& c) { c.NameTag = "b"; }},
      {{"-name-tag", "  "}, [](AgentConfig& c) { c.NameTag = "  "; }},
      {{"-name-tag="}, [](AgentConfig& c) { c.NameTag = ""; }},
      {{"-server=x=y"}, [](AgentConfig& c) { c.ServerURL = "x=y"; }},
      {{"-server="}, [](AgentConfig& c) { c.ServerURL = ""; }},
      {{"-server", "-interval"}, [](AgentConfig& c) { c.ServerURL = "-interval"; }},
      {{"-server", " http://a b "}, [](AgentConfig& c) { c.ServerURL = " http://a b "; }},
      {{"-local-rpc", "ws://127.0.0.1:8546", "--interval=1m30s", "-disks", "/data", "-server",
        "https://collector:9000/base", "-name-tag", "node-7"},
       [](AgentConfig& c) {
         c.LocalRpc = "ws://127.0.0.1:8546";
         // 1m30s is 60 + 30 = 90 seconds.
         c.Interval = 90 * kSecond;
         c.DiskPaths = {"/data"};
         c.ServerURL = "https://collector:9000/base";
         c.NameTag = "node-7";
       }},
      // Zero and negative intervals pass here; the driver refuses them.
      {{"-interval", "0"}, [](AgentConfig& c) { c.Interval = 0; }},
      {{"-interval=-5s"}, [](AgentConfig& c) { c.Interval = -5 * kSecond; }},
      {{"-interval", ".5s"}, [](AgentConfig& c) { c.Interval = kSecond / 2; }},
      // Parsing stops at the first argument that is not a flag, at "--" and at "-".
      {{"extra", "-name-tag", "a"}, [](AgentConfig&) {}},
      {{"-name-tag", "a", "extra", "-server", "s"}, [](AgentConfig& c) { c.NameTag = "a"; }},
      {{"--", "-name-tag", "a"}, [](AgentConfig&) {}},
      {{"-", "-name-tag", "a"}, [](AgentConfig&) {}},
      {{"", "-name-tag", "a"}, [](AgentConfig&) {}},
      {{"-name-tag", "a", "--", "-bogus"}, [](AgentConfig& c) { c.NameTag = "a"; }},
      // Help and bad flags after the end of the flags are left-over arguments.
      {{"--", "-h"}, [](AgentConfig&) {}},
      {{"x", "---x"}, [](AgentConfig&) {}},
  };
  for (const auto& c : cases) {
    // Adds the row's arguments to any failure below, including those raised inside
    // expectSameConfig, which cannot tell which row it is checking.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseOutcome outcome = parse(c.args);
    // A row that fails here ends the whole test, since its config would mean nothing; the parser's
    // message is printed to show why.
    ASSERT_EQ(outcome.kind, ParseOutcome::Kind::Config) << outcome.output;
    EXPECT_EQ(outcome.output, "");
    AgentConfig expected = defaults();
    c.change(expected);
    expectSameConfig(outcome.config, expected);
  }
}

// Splitting comes first and drops nothing: " /, /data ,, /logs " has three commas and so gives
// four paths, the third of them empty. An empty value therefore gives one empty path, not the
// default "/", and duplicates stay. Trimming covers Unicode spaces such as U+00A0 and U+3000 as
// well as tabs and line ends, but leaves spaces inside a path alone.
TEST(ParseArguments, SplitsDisksAtEveryCommaAndTrimsEachPath) {
  const struct {
    std::string value;
    std::vector<std::string> paths;
  } cases[] = {
      {" /, /data ,, /logs ", {"/", "/data", "", "/logs"}},
      {"/,", {"/", ""}},
      {",", {"", ""}},
      {"", {""}},
      {"/my data", {"/my data"}},
      {"\u00a0/data\u00a0,\u3000/logs\u3000", {"/data", "/logs"}},
      {"\t/a\r\n,/a", {"/a", "/a"}},
      {"/\u00a0x/", {"/\u00a0x/"}},
  };
  for (const auto& c : cases) {
    const ParseOutcome outcome = parse({"-disks", c.value});
    ASSERT_EQ(outcome.kind, ParseOutcome::Kind::Config);
    EXPECT_EQ(outcome.config.DiskPaths, c.paths) << c.value;
  }
}

// Help takes effect as soon as the parser reaches it, so the unknown flag or bad interval after it
// is not reported. Flags before it must still be good, and a value attached to it, as in
// "-help=yes", is ignored.
TEST(ParseArguments, HelpPrintsTheUsageTextAloneWithStatusZero) {
  const std::vector<std::string> cases[] = {
      {"-h"},
      {"-help"},
      {"--help"},
      {"--h"},
      {"-help=yes"},
      {"-h="},
      {"-name-tag", "a", "-server=s", "-h"},
      {"-h", "-bogus"},
      {"-help", "-interval", "nonsense"},
  };
  for (const auto& args : cases) {
    const ParseOutcome outcome = parse(args);
    EXPECT_EQ(outcome.kind, ParseOutcome::Kind::Help) << ::testing::PrintToString(args);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.output, kUsage);
  }
}

// The first bad argument decides the message, even with "-h" after it. Messages name the flag with
// a single dash however it was typed, so "--foo=1" reports "-foo"; only syntax errors show the
// argument as given. Names are case-sensitive and may not be shortened. For intervals, "0" needs
// no unit but "00" does, and 2562048h is refused because 2,562,048 * 3,600 * 10^9 is about
// 9.2233728 * 10^18 ns, just above the signed 64-bit limit of about 9.2233720 * 10^18.
TEST(ParseArguments, ErrorsGiveOneMessageLineThenTheUsageTextWithStatusTwo) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"----"}, "bad flag syntax: ----"},
      {{"--foo=1"}, "flag provided but not defined: -foo"},
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"-Name-tag", "a"}, "flag provided but not defined: -Name-tag"},
      {{"-name", "a"}, "flag provided but not defined: -name"},
      {{"-HELP"}, "flag provided but not defined: -HELP"},
      {{"-name-tag", "a", "-bogus", "-h"}, "flag provided but not defined: -bogus"},
      {{"-interval"}, "flag needs an argument: -interval"},
      {{"-name-tag", "a", "--server"}, "flag needs an argument: -server"},
      {{"-interval", "5"}, "invalid value \"5\" for flag -interval: parse error"},
      {{"-interval", "00"}, "invalid value \"00\" for flag -interval: parse error"},
      {{"-interval", "5S"}, "invalid value \"5S\" for flag -interval: parse error"},
      {{"-interval", " 5s"}, "invalid value \" 5s\" for flag -interval: parse error"},
      {{"-interval", "5 s"}, "invalid value \"5 s\" for flag -interval: parse error"},
      {{"-interval", "1d"}, "invalid value \"1d\" for flag -interval: parse error"},
      {{"-interval", ""}, "invalid value \"\" for flag -interval: parse error"},
      {{"--interval="}, "invalid value \"\" for flag -interval: parse error"},
      {{"-interval", "-name-tag"}, "invalid value \"-name-tag\" for flag -interval: parse error"},
      {{"-interval", "1e3000h"}, "invalid value \"1e3000h\" for flag -interval: parse error"},
      {{"-interval", "2562048h"}, "invalid value \"2562048h\" for flag -interval: parse error"},
      // The value is shown quoted and escaped, so control bytes cannot reach the terminal.
      {{"-interval=5s\n\x1b[2J\"\\"},
       "invalid value \"5s\\n\\x1b[2J\\\"\\\\\" for flag -interval: parse error"},
  };
  for (const auto& c : cases) {
    const ParseOutcome outcome = parse(c.args);
    EXPECT_EQ(outcome.kind, ParseOutcome::Kind::Error) << ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.exitStatus, 2);
    EXPECT_EQ(outcome.output, c.message + "\n" + kUsage);
  }
}

// Calls parseArguments directly, because parse() would put its own program name in front.
TEST(ParseArguments, UsageNamesTheProgramAsInvoked) {
  // Cuts out the usage line wherever it stands: at the start for help, after the message line for
  // an error. If the text were absent, find would return npos and substr would throw, which fails
  // the test.
  auto usageLine = [](const std::vector<std::string>& args) {
    const std::string output = parseArguments(args).output;
    const std::size_t start = output.find("Usage of ");
    return output.substr(start, output.find('\n', start) - start);
  };
  EXPECT_EQ(usageLine({"./build/node-agent", "-h"}), "Usage of ./build/node-agent:");
  EXPECT_EQ(usageLine({"agent", "-x"}), "Usage of agent:");
  EXPECT_EQ(usageLine({"", "-x"}), "Usage of :");
  // Without even a program name there is nothing to parse: the defaults stand.
  const ParseOutcome empty = parseArguments({});
  ASSERT_EQ(empty.kind, ParseOutcome::Kind::Config);
  expectSameConfig(empty.config, defaults());
}

// Only good arguments are tried in this process; help and a bad flag are tried on the agent binary
// in a child process.
TEST(ParseConfig, ReturnsTheRecordWhenTheArgumentsAreGood) {
  char program[] = "node-agent";
  char flag[] = "-name-tag";
  char value[] = "a";
  // The strings are writable arrays because argv holds plain char pointers. The closing null is
  // not part of the count, hence 3.
  char* argv[] = {program, flag, value, nullptr};
  EXPECT_EQ(parseConfig(3, argv).NameTag, "a");
  // With a count of zero the null argv must not be read.
  AgentConfig none = parseConfig(0, nullptr);
  expectSameConfig(none, defaults());
}

// The agent binary itself: exit statuses and what reaches standard error and standard output.
struct ProcessResult {
  int exitStatus = -1;
  std::string standardOutput;
  std::string standardError;
};

// Reads until end of file, then closes the descriptor, so the caller hands over ownership. End of
// file comes only once every write end is closed, which is why the caller must close its own copy
// first.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt read before any data arrives; that is no end of file, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Runs the agent to its end and returns its exit status and both outputs. If the pipes cannot be
// made, the result keeps its initial status of -1, which no test expects.
ProcessResult runAgentBinary(const std::vector<std::string>& args) {
  int out[2], err[2];
  // Close-on-exec makes the original pipe ends vanish in the agent. The copies dup2 makes on
  // descriptors 1 and 2 do not inherit the flag, so they stay open there.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  // The child must not return into the test program. If execv fails, _exit ends it at once without
  // running the parent's exit handlers or flushing its copied buffers, and 127 shows up as a wrong
  // status.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // The pointers borrow from args, which outlives the call to execv. execv needs the closing
    // null to find the end of the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(NODE_AGENT_BINARY));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(NODE_AGENT_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ProcessResult result;
  // Both outputs are small and the process ends at once, so reading one after the other cannot
  // block on a full pipe.
  result.standardError = drain(err[0]);
  result.standardOutput = drain(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An agent killed by a signal has no exit status and is reported as -1.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The first colon in kUsage ends the program path, so the text from there on fits any program: "x"
// gives "Usage of x:" and then the flag list.
std::string usageFor(const std::string& program) {
  return "Usage of " + program + kUsage.substr(kUsage.find(':'));
}

// A good flag ahead of the bad one must not let the agent start. The message and usage text go to
// standard error, leaving standard output empty.
TEST(AgentBinary, EndsWithStatusTwoAndTheMessageFirstOnABadFlag) {
  const ProcessResult result = runAgentBinary({"-name-tag", "a", "-bogus"});
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.standardError,
            "flag provided but not defined: -bogus\n" + usageFor(NODE_AGENT_BINARY));
  EXPECT_EQ(result.standardOutput, "");
}

// Help uses standard error too, though its status is 0.
TEST(AgentBinary, EndsWithStatusZeroAndTheUsageTextOnHelp) {
  const ProcessResult result = runAgentBinary({"-h"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardError, usageFor(NODE_AGENT_BINARY));
  EXPECT_EQ(result.standardOutput, "");
}

}  // namespace
}  // namespace nodeagent
