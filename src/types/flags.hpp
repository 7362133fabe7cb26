#pragma once
// The command-line style both programs share: one or two dashes, "-flag value" or "-flag=value",
// the last occurrence wins, scanning stops at the first non-flag argument or "--", -h/-help
// prints the usage text (exit 0), a command-line error prints its message and the usage text
// (exit 2).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nodeagent {

// Bool as Go's flag package has it: -name alone is true, -name=false or -name=true (also 0, 1,
// t, f, T, F, TRUE, FALSE, True, False) explicit; it never takes the next argument.
enum class FlagKind { Text, Duration, Integer, Bool };

struct FlagDefinition {
  std::string_view name;
  FlagKind kind;
  std::string_view defaultText;    // text flags
  std::int64_t defaultNumber = 0;  // duration (nanoseconds) and integer flags
  // Shown in the usage text. A word in backquotes names the value in the flag's line
  // ("listen on `HOST:PORT`" gives "-listen HOST:PORT") and loses its quotes; without one the
  // value is named by its kind (string, duration, int).
  std::string_view usage;
};

struct FlagValue {
  std::string text;         // text flags
  std::int64_t number = 0;  // duration (nanoseconds) and integer flags; bool: 0 or 1
  bool set = false;         // given on the command line
};

struct FlagScan {
  enum class Kind { Values, Help, Error } kind = Kind::Values;
  std::vector<FlagValue> values;  // one per definition, in the definitions' order
  std::string output;             // help: the usage text; error: the message line and the usage
  int exitStatus = 0;             // 0 help, 2 error
};

// ARGS[0] is the program name as invoked; the rest are the arguments. An empty ARGS reads as no
// arguments, and FALLBACK_PROGRAM_NAME stands in for the program name.
FlagScan scanFlags(std::span<const FlagDefinition> flags, const std::vector<std::string>& args,
                   std::string_view fallbackProgramName);

// The usage text: "Usage of PROGRAM:" then every flag, sorted by name, with its default when it
// is not empty or zero.
std::string flagUsage(std::span<const FlagDefinition> flags, std::string_view programName);

// A command-line error found after scanning (a value out of its range): MESSAGE, the usage text,
// exit status 2.
FlagScan flagError(std::span<const FlagDefinition> flags, std::string_view programName,
                   std::string message);

// The program name ARGS shows, or FALLBACK when there is none.
std::string_view programNameOf(const std::vector<std::string>& args, std::string_view fallback);

// The process's arguments as ARGS for scanFlags.
std::vector<std::string> argumentsOf(int argc, char** argv);

// Writes OUTPUT to standard error in one write and ends the process with STATUS.
[[noreturn]] void exitWithUsage(std::string_view output, int status);

}  // namespace nodeagent
