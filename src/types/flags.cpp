/*
 * Turns an argument list into one value per flag definition, or into finished text with an exit
 * status. scanFlags looks up each name in the caller's table and stores the converted value at the
 * same index in the result, so definitions and values must be read in the same order. The first
 * bad argument ends the scan through flagError, which appends the text built by flagUsage.
 * argumentsOf supplies the input, and exitWithUsage prints a Help or Error output and ends the
 * process.
 */
#include "types/flags.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <numeric>
#include <optional>

#include "types/duration.hpp"
#include "types/text.hpp"

namespace nodeagent {
namespace {

// The index, rather than a pointer, is returned because it addresses both the definitions and
// FlagScan::values. With duplicate names the first definition wins.
std::optional<std::size_t> findFlag(std::span<const FlagDefinition> flags, std::string_view name) {
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (flags[i].name == name) return i;
  return std::nullopt;
}

// The value's name for the flag's line and the usage without its backquotes.
std::pair<std::string, std::string> unquoteUsage(const FlagDefinition& flag) {
  const std::string_view usage = flag.usage;
  const std::size_t open = usage.find('`');
  if (open != std::string_view::npos) {
    // A single backquote without a partner is left in the text, and the value is then named by its
    // kind.
    const std::size_t close = usage.find('`', open + 1);
    if (close != std::string_view::npos) {
      std::string text(usage.substr(0, open));
      text += usage.substr(open + 1, close - open - 1);
      text += usage.substr(close + 1);
      return {std::string(usage.substr(open + 1, close - open - 1)), std::move(text)};
    }
  }
  switch (flag.kind) {
    case FlagKind::Text: return {"string", std::string(usage)};
    case FlagKind::Duration: return {"duration", std::string(usage)};
    case FlagKind::Integer: return {"int", std::string(usage)};
    // The empty name makes flagUsage print the flag alone, since a Bool does not take the next
    // argument.
    case FlagKind::Bool: return {"", std::string(usage)};
  }
  return {"value", std::string(usage)};
}

// Decimal with an optional sign; the texts are those of the value's error.
std::optional<std::string_view> parseInteger(std::string_view text, std::int64_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A bare sign, an empty text or any non-digit stops here, so the conversion below can fail only
  // because the number is too large.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "parse error";
  // Parsed unsigned because the magnitude of the lowest int64, 9223372036854775808, is one above
  // INT64_MAX; the limit below admits that extra one only for negative input.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      magnitude > kMax + (negative ? 1 : 0))
    return "value out of range";
  // Subtracting from zero in unsigned arithmetic wraps instead of overflowing, so a magnitude of
  // 2^63 becomes INT64_MIN.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return std::nullopt;
}

}  // namespace

// The result is a view into ARGS or of FALLBACK and must not outlive whichever it came from.
std::string_view programNameOf(const std::vector<std::string>& args, std::string_view fallback) {
  return args.empty() ? fallback : std::string_view(args.front());
}

std::string flagUsage(std::span<const FlagDefinition> flags, std::string_view programName) {
  // Indices are sorted instead of the definitions, which are a read-only span whose order also
  // fixes the order of the values.
  std::vector<std::size_t> order(flags.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return flags[a].name < flags[b].name; });

  std::string out = "Usage of ";
  out += programName;
  out += ":\n";
  for (const std::size_t i : order) {
    const FlagDefinition& flag = flags[i];
    const auto [valueName, usage] = unquoteUsage(flag);
    out += "  -";
    out += flag.name;
    if (!valueName.empty()) {
      out += ' ';
      out += valueName;
    }
    out += "\n    \t";
    out += usage;
    // Bool has no branch here, so its default is not shown, even when it is nonzero.
    if (flag.kind == FlagKind::Text && !flag.defaultText.empty()) {
      out += " (default " + quote(flag.defaultText) + ")";
    } else if (flag.kind == FlagKind::Duration && flag.defaultNumber != 0) {
      out += " (default " + formatDuration(flag.defaultNumber) + ")";
    } else if (flag.kind == FlagKind::Integer && flag.defaultNumber != 0) {
      out += " (default " + std::to_string(flag.defaultNumber) + ")";
    }
    out += '\n';
  }
  return out;
}

// The result's values stay empty, so a caller has to check kind before indexing them.
FlagScan flagError(std::span<const FlagDefinition> flags, std::string_view programName,
                   std::string message) {
  FlagScan scan;
  scan.kind = FlagScan::Kind::Error;
  scan.output = std::move(message);
  scan.output += '\n';
  scan.output += flagUsage(flags, programName);
  scan.exitStatus = 2;
  return scan;
}

FlagScan scanFlags(std::span<const FlagDefinition> flags, const std::vector<std::string>& args,
                   std::string_view fallbackProgramName) {
  const std::string_view programName = programNameOf(args, fallbackProgramName);

  FlagScan scan;
  scan.values.resize(flags.size());
  // Every value starts as its default with set still false, so a flag missing from the command
  // line can be told from one given with its default value.
  for (std::size_t i = 0; i < flags.size(); ++i) {
    scan.values[i].text = flags[i].defaultText;
    scan.values[i].number = flags[i].defaultNumber;
  }

  for (std::size_t next = 1; next < args.size();) {
    const std::string_view arg = args[next];
    // A lone "-" counts as an ordinary argument and ends the scan. The size test also makes
    // reading arg[1] valid below.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // At least one character is left after the dashes, so name[0] exists. This rejects forms such
    // as "---x" and "-=x".
    if (name[0] == '-' || name[0] == '=')
      return flagError(flags, programName, "bad flag syntax: " + std::string(arg));
    ++next;

    std::optional<std::string_view> value;
    // Only the first '=' splits, so "-a=b=c" gives the value "b=c". "-a=" gives an empty value,
    // which still counts as given and does not take the next argument.
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const auto index = findFlag(flags, name);
    if (!index) {
      // Help is tried only after the lookup fails, so a table that defines its own "h" or "help"
      // takes precedence.
      if (name == "help" || name == "h") {
        FlagScan help;
        help.kind = FlagScan::Kind::Help;
        help.output = flagUsage(flags, programName);
        help.exitStatus = 0;
        return help;
      }
      return flagError(flags, programName, "flag provided but not defined: -" + std::string(name));
    }

    if (!value && flags[*index].kind == FlagKind::Bool) value = "true";
    if (!value) {
      // next already points past the flag, so equality means nothing follows it.
      if (next == args.size())
        return flagError(flags, programName, "flag needs an argument: -" + std::string(name));
      // The following argument is taken whatever it looks like: "-name -x" stores "-x" as the
      // value.
      value = args[next++];
    }

    FlagValue& target = scan.values[*index];
    switch (flags[*index].kind) {
      case FlagKind::Duration: {
        const auto parsed = parseDuration(*value);
        if (!parsed)
          return flagError(flags, programName,
                           "invalid value " + quote(*value) + " for flag -" + std::string(name) +
                               ": parse error");
        target.number = *parsed;
        break;
      }
      case FlagKind::Integer:
        // parseInteger writes the target only on success and otherwise returns the reason that
        // ends the message.
        if (const auto problem = parseInteger(*value, target.number))
          return flagError(flags, programName,
                           "invalid value " + quote(*value) + " for flag -" + std::string(name) +
                               ": " + std::string(*problem));
        break;
      case FlagKind::Text: target.text = *value; break;
      case FlagKind::Bool: {
        const std::string_view v = *value;
        if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
          target.number = 1;
        } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" ||
                   v == "False") {
          target.number = 0;
        } else {
          return flagError(flags, programName,
                           "invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                               ": parse error");
        }
        break;
      }
    }
    // Reached only after a successful conversion. A repeated flag overwrites the same target,
    // which is how the last occurrence wins.
    target.set = true;
  }
  return scan;
}

std::vector<std::string> argumentsOf(int argc, char** argv) {
  std::vector<std::string> args;
  // Stops at argc or at the first null pointer, whichever comes first; a null argv gives an empty
  // list.
  if (argv != nullptr)
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  return args;
}

void exitWithUsage(std::string_view output, int status) {
  // One write keeps the message and the usage text together when others share the stream; the
  // loop only finishes a write that a signal or a full pipe cut short.
  std::string_view pending = output;
  while (!pending.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, pending.data(), pending.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // With any other error the rest of the text is dropped, but the process still ends with the
      // requested status.
      break;
    }
    pending.remove_prefix(static_cast<std::size_t>(written));
  }
  std::exit(status);
}

}  // namespace nodeagent
