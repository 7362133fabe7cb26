#include "agent/config.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "types/flags.hpp"
#include "types/text.hpp"

namespace nodeagent {
namespace {

// Shown in the usage line when the process was started without even a program name.
constexpr std::string_view kFallbackProgramName = "node-agent";

enum FlagIndex : std::size_t { kServer, kInterval, kLocalRpc, kDisks, kNameTag, kFlagCount };

constexpr std::int64_t kSecond = 1'000'000'000;

// The five flags, in the order of definition (the usage text sorts them by name).
constexpr std::array<FlagDefinition, kFlagCount> kFlags{{
    {"server", FlagKind::Text, "http://localhost:8080", 0, "Server URL"},
    {"interval", FlagKind::Duration, "", 5 * kSecond, "Report interval"},
    {"local-rpc", FlagKind::Text, "", 0, "Local Node RPC URL"},
    {"disks", FlagKind::Text, "/", 0,
     "Comma-separated list of disk paths to monitor (e.g., /,/data,/logs)"},
    {"name-tag", FlagKind::Text, "", 0, "Name tag"},
}};

// Every comma separates, empty pieces included, so N commas always give N+1 paths.
std::vector<std::string> splitDiskPaths(std::string_view value) {
  std::vector<std::string> paths;
  for (;;) {
    const std::size_t comma = value.find(',');
    paths.emplace_back(trimSpace(value.substr(0, comma)));
    if (comma == std::string_view::npos) return paths;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

ParseOutcome parseArguments(const std::vector<std::string>& args) {
  FlagScan scan = scanFlags(kFlags, args, kFallbackProgramName);
  ParseOutcome outcome;
  if (scan.kind != FlagScan::Kind::Values) {
    outcome.kind =
        scan.kind == FlagScan::Kind::Help ? ParseOutcome::Kind::Help : ParseOutcome::Kind::Error;
    outcome.output = std::move(scan.output);
    outcome.exitStatus = scan.exitStatus;
    return outcome;
  }
  outcome.kind = ParseOutcome::Kind::Config;
  outcome.config.ServerURL = std::move(scan.values[kServer].text);
  outcome.config.Interval = scan.values[kInterval].number;
  outcome.config.LocalRpc = std::move(scan.values[kLocalRpc].text);
  outcome.config.DiskPaths = splitDiskPaths(scan.values[kDisks].text);
  outcome.config.NameTag = std::move(scan.values[kNameTag].text);
  return outcome;
}

AgentConfig parseConfig(int argc, char** argv) {
  ParseOutcome outcome = parseArguments(argumentsOf(argc, argv));
  if (outcome.kind == ParseOutcome::Kind::Config) return std::move(outcome.config);
  exitWithUsage(outcome.output, outcome.exitStatus);
}

}  // namespace nodeagent
