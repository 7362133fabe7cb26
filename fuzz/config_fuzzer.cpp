// The command line: arguments are the input split at NUL bytes, the first being the program
// name. A small independent reading of the flag rules gives the expected outcome: the kind, the
// exit status, the message line before the usage text, and every field of the record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.hpp"
#include "fuzz_support.hpp"
#include "types/duration.hpp"
#include "types/text.hpp"

namespace {

using nodeagent::ParseOutcome;

// Compares nodeagent::parseArguments with a second reading of the same arguments. The input
// becomes an argument list; readReference turns it into an Expected, whose initial values are the
// defaults that hold when a flag is absent. The entry point first compares the outcome kinds and
// then checks what belongs to that kind: exit status and output for help and errors, each field
// for a configuration.
struct Expected {
  ParseOutcome::Kind kind = ParseOutcome::Kind::Config;
  std::string message;  // the line before the usage text, on an error
  std::string server = "http://localhost:8080";
  std::int64_t interval = 5'000'000'000;
  std::string localRpc;
  std::string disks = "/";
  std::string nameTag;
};

// Walks the arguments from index 1 and returns at the first error or help request, so later
// arguments cannot change that outcome. A repeated flag overwrites its earlier value. Durations
// and quoting go through the project's own parseDuration and quote, so the comparison is about the
// flag handling around them.
Expected readReference(const std::vector<std::string>& args) {
  Expected e;
  std::size_t i = 1;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // Flags end at the first argument that is empty, a lone "-" or without a leading dash; the
    // rest is ignored, not an error.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    // One or two dashes mean the same. "--" has already ended the loop, so name0 holds at least
    // one character here; "---a" leaves "-a" and "--=x" leaves "=x", both bad syntax.
    const std::string name0 = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name0[0] == '-' || name0[0] == '=') {
      e.kind = ParseOutcome::Kind::Error;
      e.message = "bad flag syntax: " + arg;
      return e;
    }
    ++i;
    std::string name = name0;
    std::optional<std::string> value;
    // Splits at the first "=" only: "-server=a=b" gives the name "server" and the value "a=b".
    // "-server=" gives an empty value, which differs from no value and does not consume the next
    // argument.
    if (auto eq = name0.find('='); eq != std::string::npos) {
      name = name0.substr(0, eq);
      value = name0.substr(eq + 1);
    }
    std::string* target = nullptr;
    if (name == "server")
      target = &e.server;
    else if (name == "local-rpc")
      target = &e.localRpc;
    else if (name == "disks")
      target = &e.disks;
    else if (name == "name-tag")
      target = &e.nameTag;
    else if (name != "interval") {
      // Help is decided before a value is looked for, so "-help=x" is also help.
      if (name == "help" || name == "h") {
        e.kind = ParseOutcome::Kind::Help;
        return e;
      }
      e.kind = ParseOutcome::Kind::Error;
      e.message = "flag provided but not defined: -" + name;
      return e;
    }
    if (!value) {
      if (i == args.size()) {
        e.kind = ParseOutcome::Kind::Error;
        e.message = "flag needs an argument: -" + name;
        return e;
      }
      // The next argument is taken whatever it looks like: "-server -disks" sets the server to
      // "-disks".
      value = args[i++];
    }
    if (target) {
      *target = *value;
    } else if (auto d = nodeagent::parseDuration(*value)) {
      e.interval = *d;
    } else {
      e.kind = ParseOutcome::Kind::Error;
      e.message = "invalid value " + nodeagent::quote(*value) + " for flag -interval: parse error";
      return e;
    }
  }
  return e;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? "," : "") + pieces[i];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // No input at all stands for a process started without even a program name.
  const std::vector<std::string> args =
      bytes.empty() ? std::vector<std::string>{} : fuzz::splitAt(bytes, '\0');
  const std::string program = args.empty() ? "node-agent" : args[0];

  const ParseOutcome got = nodeagent::parseArguments(args);
  const Expected want = readReference(args);
  const std::string shownArgs = fuzz::show(bytes);

  // Comes before the switch because the cases read the fields of want that belong to the kind got
  // reports.
  FUZZ_CHECK(got.kind == want.kind, "outcome kind differs for " + shownArgs + ": " + got.output);
  const std::string usageHead = "Usage of " + program + ":\n";
  switch (got.kind) {
    case ParseOutcome::Kind::Help:
      FUZZ_CHECK(got.exitStatus == 0, shownArgs);
      FUZZ_CHECK(got.output.rfind(usageHead, 0) == 0, "help output " + fuzz::show(got.output));
      break;
    case ParseOutcome::Kind::Error:
      FUZZ_CHECK(got.exitStatus == 2, shownArgs);
      // rfind with position 0 is a prefix test: the message and the usage heading must match
      // exactly, while the flag list after them is not compared.
      FUZZ_CHECK(
          got.output.rfind(want.message + "\n" + usageHead, 0) == 0,
          "error output " + fuzz::show(got.output) + " wanted message " + fuzz::show(want.message));
      break;
    case ParseOutcome::Kind::Config: {
      const nodeagent::AgentConfig& c = got.config;
      FUZZ_CHECK(got.output.empty(), shownArgs);
      FUZZ_CHECK(c.ServerURL == want.server, "server " + fuzz::show(c.ServerURL));
      FUZZ_CHECK(c.Interval == want.interval, "interval " + std::to_string(c.Interval));
      FUZZ_CHECK(c.LocalRpc == want.localRpc, "local-rpc " + fuzz::show(c.LocalRpc));
      FUZZ_CHECK(c.NameTag == want.nameTag, "name-tag " + fuzz::show(c.NameTag));
      // One path per comma-separated piece, each exactly the piece without outer white space.
      const std::vector<std::string> pieces = fuzz::splitAt(want.disks, ',');
      // The loop below indexes DiskPaths by the position in pieces, so the counts have to agree
      // first.
      FUZZ_CHECK(c.DiskPaths.size() == pieces.size(),
                 "disks " + fuzz::show(want.disks) + " gave " + fuzz::show(joined(c.DiskPaths)));
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& path = c.DiskPaths[i];
        FUZZ_CHECK(nodeagent::trimSpace(path) == path, "untrimmed path " + fuzz::show(path));
        // Holds without relying on trimSpace: the path must be a stretch of its own piece. For "/,
        // /data" the second piece is " /data" and the path "/data". A piece of white space alone
        // gives an empty path, which find locates at 0.
        FUZZ_CHECK(pieces[i].find(path) != std::string::npos,
                   "path " + fuzz::show(path) + " is not within " + fuzz::show(pieces[i]));
        FUZZ_CHECK(nodeagent::trimSpace(pieces[i]) == path, "path " + fuzz::show(path));
      }
      break;
    }
  }
  return 0;
}
