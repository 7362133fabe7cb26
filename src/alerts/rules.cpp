/*
 * Turns the operator's rules text into an AlertRules value and maps each Rule to its names. A file
 * goes through loadAlertRules, which bounds its size and adds the path to errors, then
 * parseAlertRules, which starts from the constructor's defaults and overwrites what the text sets.
 * The first bad line ends the parse with an error, so a caller gets a full set of settings or
 * none. When a setting is repeated, the last line stands.
 */
#include "alerts/rules.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "types/duration.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {
namespace {

constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kMinute = 60 * kSecond;
constexpr std::size_t kMaxFileSize = 64 * 1024;
// Long enough to bridge a flapping height fetch (three failed reports, one good one, at the
// agent's 5 s interval), short enough that a recovery is told within a minute or so.
constexpr Nanos kDefaultKeepFiringFor = 1 * kMinute;

struct RuleNames {
  std::string_view name;
  std::string_view alertName;
};
// Indexed by the Rule's number, so the rows must stand in the enum's order: Rule::lag is 3 and
// finds the fourth row. ruleOf turns a row's index back into a Rule, so two swapped rows would set
// one rule's values on another without an error.
constexpr std::array<RuleNames, kRuleCount> kNames{{
    {"stale", "NodeStale"},
    {"height_stalled", "NodeHeightStalled"},
    {"fetch_errors", "NodeHeightFetchErrors"},
    {"lag", "NodeHeightLag"},
    {"disk", "NodeDiskFull"},
    {"memory", "NodeMemoryHigh"},
    {"duplicate", "NodeIdDuplicated"},
    {"disk_filling", "NodeDiskFilling"},
    {"height_regressed", "NodeHeightRegressed"},
    {"clock_skew", "NodeClockSkew"},
}};

// The threshold's key of each rule, if it has one.
std::string_view thresholdKey(Rule r) {
  // An empty key means that the rule has no threshold. Disk and memory share "percent", lag and
  // height_regressed "blocks", so parseAlertRules picks the value's range by the rule and not by
  // the key.
  switch (r) {
    case Rule::fetchErrors: return "cycles";
    case Rule::lag:
    case Rule::heightRegressed: return "blocks";
    case Rule::clockSkew: return "seconds";
    case Rule::disk:
    case Rule::memory: return "percent";
    default: return "";
  }
}

std::optional<std::int64_t> parseCount(std::string_view text, std::int64_t min, std::int64_t max) {
  // Twelve digits stay below 10^12, so the sum in the loop can't overflow 64 bits before the range
  // is checked; "250" goes 2, 25, 250. Leading zeros count towards the twelve, and MIN and MAX
  // themselves pass.
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

std::optional<double> parsePercent(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  // strtod alone would also take signs, exponents, hexadecimal, "inf" and "nan", and skip leading
  // blanks. With only digits and dots let through, none of them reaches it.
  for (const char c : text)
    if ((c < '0' || c > '9') && c != '.') return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // The number must end where the copy ends: "1.2.3" stops at the second dot and "." converts
  // nothing, so both are refused.
  if (end != copy.c_str() + copy.size() || !std::isfinite(v) || v <= 0 || v > 100)
    return std::nullopt;
  return v;
}

// A positive number of seconds, at most MAX.
std::optional<double> parseSeconds(std::string_view text, double max) {
  // The same steps as in parsePercent, with the caller's limit in place of 100: under 86400, "0.5"
  // passes, "0" and "86401" don't.
  if (text.empty() || text.size() > 32) return std::nullopt;
  for (const char c : text)
    if ((c < '0' || c > '9') && c != '.') return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(v) || v <= 0 || v > max)
    return std::nullopt;
  return v;
}

bool validSeverity(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Error lineError(std::size_t line, const std::string& why) {
  return Error{"line " + std::to_string(line) + ": " + why};
}

}  // namespace

std::string_view ruleName(Rule rule) { return kNames[static_cast<std::size_t>(rule)].name; }

std::string_view ruleAlertName(Rule rule) {
  return kNames[static_cast<std::size_t>(rule)].alertName;
}

std::optional<Rule> ruleOf(std::string_view name) {
  for (std::size_t i = 0; i < kRuleCount; ++i)
    if (kNames[i].name == name) return static_cast<Rule>(i);
  return std::nullopt;
}

// Fills in what differs between the rules; the rest, such as enabled, keeps its initial value from
// RuleSettings. A threshold of 0 goes to the rules for which thresholdKey is empty. A number
// changed here has to be changed in alertRulesHelp too.
AlertRules::AlertRules() {
  auto set = [this](Rule r, Nanos forDuration, double threshold, std::string severity) {
    RuleSettings& s = (*this)[r];
    s.forDuration = forDuration;
    s.threshold = threshold;
    s.severity = std::move(severity);
  };
  set(Rule::stale, 1 * kMinute, 0, "critical");
  set(Rule::heightStalled, 2 * kMinute, 0, "warning");
  (*this)[Rule::heightStalled].after = 1 * kMinute;
  set(Rule::fetchErrors, 0, 3, "warning");
  set(Rule::lag, 1 * kMinute, 10, "warning");
  set(Rule::disk, 5 * kMinute, 90, "warning");
  set(Rule::memory, 5 * kMinute, 90, "warning");
  set(Rule::duplicate, 1 * kMinute, 0, "critical");
  set(Rule::diskFilling, 10 * kMinute, 0, "warning");
  (*this)[Rule::diskFilling].window = 360 * kMinute;
  (*this)[Rule::diskFilling].within = 24 * 60 * kMinute;
  // Fires at once; its "for" is how long a drop stands unless the height passes its highest.
  set(Rule::heightRegressed, 60 * kMinute, 2, "warning");
  set(Rule::clockSkew, 5 * kMinute, 2, "warning");
  for (RuleSettings& s : rules) s.keepFiringFor = kDefaultKeepFiringFor;
}

// Strips the comment, splits the line at the first "=" and the left side into two words, then
// tries the evaluator's and the delivery's settings before the rules. Empty text gives the
// defaults. Values go straight into the local result, which is dropped on an error, so no
// half-applied settings get out.
Result<AlertRules> parseAlertRules(std::string_view text) {
  AlertRules rules;
  std::size_t lineNumber = 0;
  // Line of the last "evaluation lease", or 0 when the text sets none. The lease is compared with
  // the interval only after the loop, as the interval may be set on a later line.
  std::size_t leaseLine = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    // A "#" cuts the line wherever it stands, inside a value too; there is no quoting.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    line = trimSpace(line);
    if (line.empty()) continue;

    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return lineError(lineNumber, "want RULE KEY = VALUE, got " + quote(shortened(line, 80)));
    const std::string_view left = trimSpace(line.substr(0, eq));
    const std::string_view value = trimSpace(line.substr(eq + 1));
    // left is trimmed, so a blank found here has a word on both sides and key can't come out
    // empty.
    const std::size_t space = left.find_first_of(" \t");
    if (space == std::string_view::npos)
      return lineError(lineNumber, "want RULE KEY = VALUE, got " + quote(shortened(line, 80)));
    const std::string_view name = left.substr(0, space);
    const std::string_view key = trimSpace(left.substr(space));
    if (key.find_first_of(" \t") != std::string_view::npos)
      return lineError(lineNumber, "want RULE KEY = VALUE, got " + quote(shortened(line, 80)));
    // Joined with one blank, whatever stood between the words, so that the comparisons below see
    // one spelling.
    const std::string setting = std::string(name) + " " + std::string(key);
    if (value.empty()) return lineError(lineNumber, "no value for " + setting);
    auto bad = [&](std::string_view want) {
      return lineError(lineNumber, "invalid value " + quote(shortened(value, 80)) + " for " +
                                       setting + ": want " + std::string(want));
    };
    // Writes OUT only when the value is a duration, not negative, and not zero unless zeroAllowed;
    // the caller words the error through bad.
    auto duration = [&](Nanos& out, bool zeroAllowed) -> bool {
      const auto d = parseDuration(value);
      if (!d || *d < 0 || (*d == 0 && !zeroAllowed)) return false;
      out = *d;
      return true;
    };

    // Settings of the evaluator and the delivery, written like a rule's.
    if (setting == "evaluation interval") {
      // The limit reads what duration has just stored, so the call must come first. A value over
      // 1h does get stored, but the return drops the whole result.
      if (!duration(rules.evaluationInterval, false) || rules.evaluationInterval > 3600 * kSecond)
        return bad("a duration from 1ns to 1h, such as 5s");
      continue;
    }
    // 0s is refused here, because 0 inside AlertRules means that lease() derives the lease from
    // the interval; leaving the line out gives that.
    if (setting == "evaluation lease") {
      if (!duration(rules.evaluationLease, false) || rules.evaluationLease > 3600 * kSecond)
        return bad("a duration from 1ns to 1h, such as 20s");
      leaseLine = lineNumber;
      continue;
    }
    if (setting == "alertmanager resend") {
      if (!duration(rules.alertmanagerResend, false)) return bad("a positive duration, such as 1m");
      continue;
    }
    if (setting == "delivery retry_for") {
      if (!duration(rules.deliveryRetryFor, false)) return bad("a positive duration, such as 15m");
      continue;
    }

    // The evaluator's and the delivery's settings have been handled by now, so a mistyped one,
    // such as "evaluation intervall", is reported as the unknown rule "evaluation".
    const auto rule = ruleOf(name);
    if (!rule) return lineError(lineNumber, "unknown rule " + quote(shortened(name, 80)));
    RuleSettings& s = rules[*rule];
    // A key that belongs to one rule is tested together with that rule. Under another rule it
    // falls through to the unknown key error, as "disk window" does.
    if (key == "enabled") {
      if (value == "yes" || value == "true" || value == "on")
        s.enabled = true;
      else if (value == "no" || value == "false" || value == "off")
        s.enabled = false;
      else
        return bad("yes or no");
    } else if (key == "for" && *rule == Rule::heightRegressed) {
      // Must come before the general "for": this rule refuses zero, while the others take 0s.
      if (!duration(s.forDuration, false)) return bad("a positive duration, such as 1h");
    } else if (key == "for") {
      if (!duration(s.forDuration, true)) return bad("a duration such as 1m30s, or 0s");
    } else if (key == "keep_firing_for") {
      if (!duration(s.keepFiringFor, true)) return bad("a duration such as 1m, or 0s");
    } else if (key == "severity") {
      if (!validSeverity(value)) return bad("a word of letters, digits, _ and -");
      s.severity = value;
    } else if (key == "after" && *rule == Rule::heightStalled) {
      if (!duration(s.after, false)) return bad("a positive duration, such as 1m");
    } else if (key == "window" && *rule == Rule::diskFilling) {
      // A quarter of the window is the least data a forecast takes: a minute of reports.
      if (!duration(s.window, false) || s.window < 4 * kMinute || s.window > 30 * 24 * 60 * kMinute)
        return bad("a duration from 4m to 720h, such as 6h");
    } else if (key == "within" && *rule == Rule::diskFilling) {
      if (!duration(s.within, false)) return bad("a positive duration, such as 24h");
    } else if (key == "when_gaining" && *rule == Rule::lag) {
      if (value == "yes" || value == "true" || value == "on")
        s.whenGaining = true;
      else if (value == "no" || value == "false" || value == "off")
        s.whenGaining = false;
      else
        return bad("yes or no");
    } else if (!thresholdKey(*rule).empty() && key == thresholdKey(*rule)) {
      // Every threshold is kept as a double, but counts are parsed as whole numbers first, so
      // "2.5" blocks is refused. A double holds whole numbers up to the limit of 1000000000
      // exactly.
      if (*rule == Rule::fetchErrors) {
        const auto n = parseCount(value, 1, 1000);
        if (!n) return bad("a whole number from 1 to 1000");
        s.threshold = static_cast<double>(*n);
      } else if (*rule == Rule::lag || *rule == Rule::heightRegressed) {
        const auto n = parseCount(value, 1, 1'000'000'000);
        if (!n) return bad("a whole number of blocks from 1 to 1000000000");
        s.threshold = static_cast<double>(*n);
      } else if (*rule == Rule::clockSkew) {
        const auto v = parseSeconds(value, 86400);
        if (!v) return bad("a number of seconds above 0 and at most 86400, such as 2 or 0.5");
        s.threshold = *v;
      } else {
        // Only disk and memory get here, since the other rules with a threshold key have branches
        // above. A new rule with a threshold needs its own branch unless a percentage suits it.
        const auto p = parsePercent(value);
        if (!p) return bad("a number above 0 and at most 100");
        s.threshold = *p;
      }
    } else {
      return lineError(lineNumber, "unknown key " + quote(shortened(key, 80)) + " for rule " +
                                       std::string(name));
    }
  }
  // One late round must not lose the lease.
  if (leaseLine > 0 && rules.evaluationLease < 2 * rules.evaluationInterval)
    return lineError(leaseLine, "evaluation lease " + formatDuration(rules.evaluationLease) +
                                    " is shorter than two evaluation intervals (" +
                                    formatDuration(2 * rules.evaluationInterval) + ")");
  // A lease left unset isn't compared with the interval, since the derived one is at least four
  // intervals. One that is set must cover two: 20s with an interval of 12s is refused, being under
  // 24s.
  return rules;
}

Result<AlertRules> loadAlertRules(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read alert rules " + quote(path)};
  // The one extra byte tells a file at the limit from a larger one without asking for its size:
  // 65536 bytes load, 65537 are refused.
  std::string text(kMaxFileSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short read is the normal case: it sets the end and fail bits, and gcount tells how much
  // came. So only bad() is tested below; testing the stream itself would refuse every file within
  // the limit.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return Error{"cannot read alert rules " + quote(path)};
  if (text.size() > kMaxFileSize)
    return Error{"alert rules " + quote(path) + ": larger than 64 KiB"};
  auto rules = parseAlertRules(text);
  if (!rules) return Error{"alert rules " + quote(path) + " " + rules.error()};
  return rules;
}

// A fixed text, not built from AlertRules, so a changed default or a new key has to be entered
// here by hand. The lease of 20s is the derived value, four times the 5s interval. RULE stands for
// a rule's name and isn't one that ruleOf knows.
std::string alertRulesHelp() {
  return "Alert rules file (-alert-rules): one \"RULE KEY = VALUE\" per line, # starts a comment;\n"
         "these are the defaults:\n"
         "  stale for = 1m                 # no report within -stale-after, then pending this "
         "long\n"
         "  height_stalled after = 1m      # height unchanged this long while the node reports...\n"
         "  height_stalled for = 2m        # ...then pending this long\n"
         "  fetch_errors cycles = 3        # height fetch failed in this many reports in a row\n"
         "  fetch_errors for = 0s\n"
         "  lag blocks = 10                # more blocks behind the highest height of the group\n"
         "  lag for = 1m\n"
         "  lag when_gaining = no          # yes: also a node that gains on the group's head\n"
         "  disk percent = 90              # a disk more used than this\n"
         "  disk for = 5m\n"
         "  memory percent = 90            # memory more used than this\n"
         "  memory for = 5m\n"
         "  duplicate for = 1m             # one node_id from two private addresses\n"
         "  disk_filling window = 6h       # a line through each disk's free bytes over this "
         "long...\n"
         "  disk_filling within = 24h      # ...reaching zero within this long\n"
         "  disk_filling for = 10m\n"
         "  height_regressed blocks = 2    # the height went back by more than this: fires at "
         "once,\n"
         "  height_regressed for = 1h      # standing until it passes its highest, or this "
         "long\n"
         "  clock_skew seconds = 2         # the host's clock off the collector's by more than "
         "this\n"
         "  clock_skew for = 5m\n"
         "  RULE severity = warning        # critical for stale and duplicate\n"
         "  RULE keep_firing_for = 1m      # a cleared alert held this long before it "
         "resolves;\n"
         "                                 # its condition back meanwhile: the same alert, no "
         "notice\n"
         "  RULE enabled = yes             # no: what the rule raised resolves\n"
         "  evaluation interval = 5s\n"
         "  evaluation lease = 20s         # several collectors: another evaluates this long "
         "after\n"
         "                                 # the last round (default four intervals, at least "
         "10s)\n"
         "  alertmanager resend = 1m       # firing alerts sent again this often\n"
         "  delivery retry_for = 15m       # a notice is retried this long, then counted as "
         "failed\n";
}

}  // namespace nodeagent::collector
