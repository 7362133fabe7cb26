#include "agent/config.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "agent/duration.hpp"
#include "types/text.hpp"

namespace nodeagent {
namespace {

// Shown in the usage line when the process was started without even a program name.
constexpr std::string_view kFallbackProgramName = "node-agent";

enum class FlagKind { Text, Duration };

struct FlagDefinition {
  std::string_view name;
  FlagKind kind;
  std::string_view defaultText;       // text flags
  std::int64_t defaultDuration = 0;  // the duration flag
  std::string_view usage;
};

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

struct FlagValues {
  std::array<std::string, kFlagCount> text;
  std::int64_t interval = 0;
};

std::optional<std::size_t> findFlag(std::string_view name) {
  for (std::size_t i = 0; i < kFlags.size(); ++i)
    if (kFlags[i].name == name) return i;
  return std::nullopt;
}

std::string usageText(std::string_view programName) {
  std::array<std::size_t, kFlagCount> order;
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [](std::size_t a, std::size_t b) { return kFlags[a].name < kFlags[b].name; });

  std::string out = "Usage of ";
  out += programName;
  out += ":\n";
  for (const std::size_t i : order) {
    const FlagDefinition& flag = kFlags[i];
    out += "  -";
    out += flag.name;
    out += flag.kind == FlagKind::Text ? " string\n" : " duration\n";
    out += "    \t";
    out += flag.usage;
    if (flag.kind == FlagKind::Text && !flag.defaultText.empty()) {
      out += " (default " + quote(flag.defaultText) + ")";
    } else if (flag.kind == FlagKind::Duration && flag.defaultDuration != 0) {
      out += " (default " + formatDuration(flag.defaultDuration) + ")";
    }
    out += '\n';
  }
  return out;
}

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

ParseOutcome failure(std::string_view programName, std::string message) {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::Error;
  outcome.output = std::move(message);
  outcome.output += '\n';
  outcome.output += usageText(programName);
  outcome.exitStatus = 2;
  return outcome;
}

}  // namespace

ParseOutcome parseArguments(const std::vector<std::string>& args) {
  const std::string_view programName =
      args.empty() ? kFallbackProgramName : std::string_view(args.front());

  FlagValues values;
  for (std::size_t i = 0; i < kFlags.size(); ++i) values.text[i] = kFlags[i].defaultText;
  values.interval = kFlags[kInterval].defaultDuration;

  for (std::size_t next = 1; next < args.size();) {
    const std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name[0] == '-' || name[0] == '=')
      return failure(programName, "bad flag syntax: " + std::string(arg));
    ++next;

    std::optional<std::string_view> value;
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const auto index = findFlag(name);
    if (!index) {
      if (name == "help" || name == "h") {
        ParseOutcome help;
        help.kind = ParseOutcome::Kind::Help;
        help.output = usageText(programName);
        help.exitStatus = 0;
        return help;
      }
      return failure(programName, "flag provided but not defined: -" + std::string(name));
    }

    if (!value) {
      if (next == args.size())
        return failure(programName, "flag needs an argument: -" + std::string(name));
      value = args[next++];
    }

    if (kFlags[*index].kind == FlagKind::Duration) {
      const auto parsed = parseDuration(*value);
      if (!parsed)
        return failure(programName, "invalid value " + quote(*value) + " for flag -" +
                                        std::string(name) + ": parse error");
      values.interval = *parsed;
    } else {
      values.text[*index] = *value;
    }
  }

  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::Config;
  outcome.config.ServerURL = std::move(values.text[kServer]);
  outcome.config.Interval = values.interval;
  outcome.config.LocalRpc = std::move(values.text[kLocalRpc]);
  outcome.config.DiskPaths = splitDiskPaths(values.text[kDisks]);
  outcome.config.NameTag = std::move(values.text[kNameTag]);
  return outcome;
}

AgentConfig parseConfig(int argc, char** argv) {
  std::vector<std::string> args;
  if (argv != nullptr)
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);

  ParseOutcome outcome = parseArguments(args);
  if (outcome.kind == ParseOutcome::Kind::Config) return std::move(outcome.config);

  // One write keeps the message and the usage text together when others share the stream; the
  // loop only finishes a write that a signal or a full pipe cut short.
  std::string_view pending = outcome.output;
  while (!pending.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, pending.data(), pending.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    pending.remove_prefix(static_cast<std::size_t>(written));
  }
  std::exit(outcome.exitStatus);
}

}  // namespace nodeagent
