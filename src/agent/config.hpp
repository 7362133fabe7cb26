#pragma once
// The command line: five flags parsed once at start-up into one AgentConfig.

#include <cstdint>
#include <string>
#include <vector>

namespace nodeagent {

struct AgentConfig {
  std::string ServerURL;
  std::int64_t Interval = 0;  // nanoseconds; may be zero or negative here
  std::string LocalRpc;
  std::vector<std::string> DiskPaths;
  std::string NameTag;
};

// What parsing came to: a record, a help request, or an error. OUTPUT is what goes to standard
// error (message line and usage text), EXIT_STATUS the status to end with (0 help, 2 error).
struct ParseOutcome {
  enum class Kind { Config, Help, Error } kind = Kind::Config;
  AgentConfig config;
  std::string output;
  int exitStatus = 0;
};

// ARGS[0] is the program name as invoked; the rest are the arguments. An empty ARGS (a process
// started without even a program name) reads as no arguments; "node-agent" then stands in for
// the program name.
ParseOutcome parseArguments(const std::vector<std::string>& args);

// Parses the process's arguments; on a help request or an error writes OUTPUT in one write and
// ends the process.
AgentConfig parseConfig(int argc, char** argv);

}  // namespace nodeagent
