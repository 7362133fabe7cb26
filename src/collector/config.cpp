/*
 * Turns the command line into a checked CollectorConfig, or into the text and exit status to end
 * with. The table kFlags drives scanFlags, whose values come back in table order and are read
 * through FlagIndex; parseCollectorArguments then checks them group by group and stops at the
 * first bad one. Flags that may repeat are read from the raw arguments a second time, which relies
 * on the scan having accepted them first. Files named by flags are not opened here, only their
 * names are kept.
 */
#include "collector/config.hpp"

#include <algorithm>
#include <array>
#include <regex>
#include <thread>

#include "alerts/rules.hpp"
#include "collector/host_names.hpp"
#include "net/url.hpp"
#include "types/duration.hpp"
#include "types/flags.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {
namespace {

// Handed to programNameOf and scanFlags, for the case that the arguments give no name to show.
constexpr std::string_view kFallbackProgramName = "node-collector";

// Positions in kFlags and in the scanned values, so both lists must keep the same order. A flag
// inserted in only one of them shifts every later value to the wrong setting.
enum FlagIndex : std::size_t {
  kListen,
  kDb,
  kAuthFile,
  kStaleAfter,
  kGroupBy,
  kMaxBody,
  kMaxConnections,
  kMaxConnectionsPerAddress,
  kMaxNodes,
  kMaxFleetBytes,
  kThreads,
  kRawRetention,
  kRollupRetention,
  kIdleTimeout,
  kReadTimeout,
  kWriteTimeout,
  kTlsCert,
  kTlsKey,
  kPublicName,
  kAlertRules,
  kAlertmanager,
  kWebhook,
  kFlagCount
};

// Duration flags hold nanoseconds, so table defaults are written in multiples of this: 30 *
// kSecond is 30,000,000,000.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kHour = 3600 * kSecond;

// Each row holds name, kind, text default, number default and help; Text flags use the first
// default, Integer and Duration flags the second. The parse overwrites CollectorConfig's own
// initial values with these, so a changed default belongs in both places.
constexpr std::array<FlagDefinition, kFlagCount> kFlags{{
    {"listen", FlagKind::Text, "localhost:8080", 0,
     "address to serve on, `HOST:PORT`: localhost is 127.0.0.1 and [::1], an empty host every "
     "interface, port 0 a free port"},
    {"db", FlagKind::Text, "node-collector.db", 0,
     "SQLite database `FILE` (created when missing), or a postgres:// URL"},
    {"auth-file", FlagKind::Text, "", 0,
     "htpasswd `FILE` of bcrypt entries (htpasswd -B); every path but /healthz and /readyz then "
     "needs HTTP Basic credentials"},
    {"stale-after", FlagKind::Duration, "", 30 * kSecond,
     "a node without a report for this long is stale (six of the agent's default intervals)"},
    {"group-by", FlagKind::Text, "", 0,
     "`REGEX` whose first capture group (else whole match) in a node_id names the node's group "
     "for the height lag; empty: the whole fleet is one group"},
    {"max-body", FlagKind::Integer, "", 1 << 20, "largest request body in `BYTES` (413 above)"},
    {"max-connections", FlagKind::Integer, "", 10000,
     "open connections at most; when all are open the one idle longest is closed for a new one, "
     "and with none idle a new one is answered 503 and closed"},
    {"max-connections-per-address", FlagKind::Integer, "", 1000,
     "open connections from one client address (an IPv6 /64) at most; more are answered 503 "
     "(raise it for many agents behind one NAT address or proxy)"},
    {"max-nodes", FlagKind::Integer, "", 100000,
     "distinct node_ids kept; reports of further nodes are answered 503"},
    {"max-fleet-bytes", FlagKind::Integer, "", std::int64_t{512} << 20,
     "what the fleet view may cost in `BYTES`: the largest of each node's memory and its shares "
     "of /api/nodes and /metrics, summed; reports beyond are answered 503"},
    {"threads", FlagKind::Integer, "", 0,
     "threads serving HTTP (default: the CPUs, at least 2 and at most 8)"},
    // Sized for fleets of thousands on one SQLite file: about 12.6 MB per node at steady state.
    {"raw-retention", FlagKind::Duration, "", 6 * kHour,
     "how long raw reports are kept (the last few hours at full resolution)"},
    {"rollup-retention", FlagKind::Duration, "", 14 * 24 * kHour,
     "how long per-minute roll-ups are kept (two weeks of trends); a node silent this long is "
     "forgotten"},
    {"idle-timeout", FlagKind::Duration, "", 75 * kSecond,
     "how long a kept-alive connection may wait for its next request"},
    {"read-timeout", FlagKind::Duration, "", 10 * kSecond,
     "time limit for reading a request's header block, and again for its body"},
    {"write-timeout", FlagKind::Duration, "", 10 * kSecond, "time limit for writing an answer"},
    {"tls-cert", FlagKind::Text, "", 0,
     "PEM certificate chain `FILE`: serve HTTPS (needs -tls-key)"},
    {"tls-key", FlagKind::Text, "", 0, "PEM private key `FILE` for -tls-cert"},
    {"public-name", FlagKind::Text, "", 0,
     "a `NAME` agents and browsers reach the collector by (as in their URLs); without -auth-file "
     "only requests for localhost, the -listen host, an IP address or one of these names are "
     "served; may repeat"},
    {"alert-rules", FlagKind::Text, "", 0,
     "alert rules `FILE` changing the defaults (its format follows below)"},
    {"alertmanager", FlagKind::Text, "", 0,
     "Prometheus Alertmanager base `URL` that receives firing and resolved alerts (v2 API); "
     "may repeat"},
    {"webhook", FlagKind::Text, "", 0,
     "`URL` that receives one JSON document per alert transition; may repeat"},
}};

// Every value of the flags NAMES in ARGS, in order: the flag scanner keeps only the last.
// ARGS has passed scanFlags, so its grammar holds.
std::vector<std::string> repeatedValues(const std::vector<std::string>& args,
                                        std::string_view name) {
  std::vector<std::string> out;
  // Starts at 1 because args[0] is the program name.
  for (std::size_t next = 1; next < args.size();) {
    const std::string_view arg = args[next++];
    // The flags end at the first argument that is not one: a lone "-", a plain word, or "--".
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    // One dash or two mean the same flag: "-webhook" and "--webhook" both leave "webhook".
    std::string_view flag = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (const std::size_t equals = flag.find('='); equals != std::string_view::npos) {
      value = flag.substr(equals + 1);
      flag = flag.substr(0, equals);
    }
    // Every flag in the table takes a value, so without '=' the next argument is consumed whatever
    // it looks like, and for other flags too. Otherwise the value in "-db -webhook" would be taken
    // for a flag.
    if (!value && next < args.size()) value = args[next++];
    if (flag == name && value) out.emplace_back(*value);
  }
  return out;
}

// An http:// or https:// URL with a host; the error is why not.
std::optional<std::string> urlProblem(std::string_view text) {
  auto url = parseUrl(text);
  if (!url) return url.error();
  if (url->scheme != "http" && url->scheme != "https") return "want an http:// or https:// URL";
  if (url->host.empty()) return "want a host";
  return std::nullopt;
}

// Splits HOST:PORT and writes host and port only when the whole text is good. "[::1]:8080" gives
// "::1" and 8080, ":8080" an empty host, while "::1:8080" fails.
bool parseListen(std::string_view text, std::string& host, std::uint16_t& port) {
  // The last colon is the one before the port, since a bracketed IPv6 address has colons of its
  // own.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  const std::string_view p = text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    // "[]" is refused, as stripping it would leave the empty host that stands for every interface.
    if (h.empty()) return false;
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow before the
  // range check.
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (const char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  host = h;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

// hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 2.
unsigned defaultThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

// The first problem found decides the result. The config may be partly filled on an error, so
// callers must look at kind before using it.
CollectorParse parseCollectorArguments(const std::vector<std::string>& args) {
  const std::string_view programName = programNameOf(args, kFallbackProgramName);
  FlagScan scan = scanFlags(kFlags, args, kFallbackProgramName);
  CollectorParse outcome;
  // Puts the error into the shared outcome and returns a copy, so that a check can end the parse
  // with a single return statement.
  auto error = [&](std::size_t flag, std::string_view shown, std::string_view why) {
    FlagScan e = flagError(kFlags, programName,
                           "invalid value " + quote(shown) + " for flag -" +
                               std::string(kFlags[flag].name) + ": " + std::string(why));
    outcome.kind = CollectorParse::Kind::Error;
    outcome.output = std::move(e.output);
    outcome.exitStatus = e.exitStatus;
    return outcome;
  };
  // Neither help nor a scan error leaves values to read. Only help gets the alert rules format
  // appended.
  if (scan.kind != FlagScan::Kind::Values) {
    outcome.kind = scan.kind == FlagScan::Kind::Help ? CollectorParse::Kind::Help
                                                     : CollectorParse::Kind::Error;
    outcome.output = std::move(scan.output);
    if (scan.kind == FlagScan::Kind::Help) outcome.output += "\n" + alertRulesHelp();
    outcome.exitStatus = scan.exitStatus;
    return outcome;
  }
  const auto& v = scan.values;
  CollectorConfig& c = outcome.config;

  if (!parseListen(v[kListen].text, c.listenHost, c.listenPort))
    return error(kListen, v[kListen].text, "want HOST:PORT ([ADDRESS]:PORT for IPv6)");
  c.db = v[kDb].text;
  if (c.db.empty()) return error(kDb, c.db, "want a file path or a postgres:// URL");
  c.authFile = v[kAuthFile].text;
  c.groupBy = v[kGroupBy].text;
  if (!c.groupBy.empty()) {
    try {
      // Compiled only to see whether it throws; the config keeps the text, so whoever uses the
      // pattern must compile it again.
      std::regex check(c.groupBy);
    } catch (const std::regex_error& e) {
      return error(kGroupBy, c.groupBy, std::string("not a regular expression: ") + e.what());
    }
  }

  // Durations that must be positive.
  for (const auto& [flag, target] :
       std::initializer_list<std::pair<std::size_t, std::chrono::nanoseconds*>>{
           {kStaleAfter, &c.staleAfter},
           {kRawRetention, &c.rawRetention},
           {kRollupRetention, &c.rollupRetention},
           {kIdleTimeout, &c.idleTimeout},
           {kReadTimeout, &c.readTimeout},
           {kWriteTimeout, &c.writeTimeout}}) {
    if (v[flag].number <= 0) return error(flag, formatDuration(v[flag].number), "must be positive");
    *target = std::chrono::nanoseconds(v[flag].number);
  }
  // Equal lengths pass. Raising only -raw-retention to 400h fails here too, because the default
  // roll-up retention is 336h, and the message then names -rollup-retention.
  if (c.rollupRetention < c.rawRetention)
    return error(kRollupRetention, formatDuration(v[kRollupRetention].number),
                 "must not be shorter than -raw-retention");

  // Counts within their ranges.
  struct Range {
    std::size_t flag;
    std::int64_t min, max;
  };
  // The limits are inclusive and must hold before the casts below: a negative number cast to
  // size_t would become a huge limit. The upper bound of -max-fleet-bytes, 1 << 40, needs the
  // 64-bit operand.
  for (const Range& r :
       {Range{kMaxBody, 1024, std::int64_t{1} << 30}, Range{kMaxConnections, 1, 1'000'000},
        Range{kMaxConnectionsPerAddress, 1, 1'000'000}, Range{kMaxNodes, 1, 10'000'000},
        Range{kMaxFleetBytes, 16384, std::int64_t{1} << 40}, Range{kThreads, 0, 64}}) {
    const std::int64_t n = v[r.flag].number;
    if (n < r.min || n > r.max)
      return error(r.flag, std::to_string(n),
                   "must be from " + std::to_string(r.min) + " to " + std::to_string(r.max));
  }
  c.maxBody = static_cast<std::size_t>(v[kMaxBody].number);
  c.maxConnections = static_cast<std::size_t>(v[kMaxConnections].number);
  c.maxConnectionsPerAddress = static_cast<std::size_t>(v[kMaxConnectionsPerAddress].number);
  c.maxNodes = static_cast<std::size_t>(v[kMaxNodes].number);
  c.maxFleetBytes = static_cast<std::size_t>(v[kMaxFleetBytes].number);
  // 0 is stored as it is; defaultThreads gives the count it stands for. An explicit 1 is accepted,
  // though the default never goes below 2.
  c.threads = static_cast<unsigned>(v[kThreads].number);

  c.tlsCert = v[kTlsCert].text;
  c.tlsKey = v[kTlsKey].text;
  // True when exactly one of the two is set. The error names the flag that was given and shows its
  // value, since the other has none to show.
  if (c.tlsCert.empty() != c.tlsKey.empty())
    return error(c.tlsCert.empty() ? kTlsKey : kTlsCert, c.tlsCert.empty() ? c.tlsKey : c.tlsCert,
                 "-tls-cert and -tls-key go together");

  // Taken from the arguments, not from v, which holds just the last value of a repeated flag.
  c.publicNames = repeatedValues(args, "public-name");
  for (const std::string& name : c.publicNames)
    if (const auto problem = hostNameProblem(name)) return error(kPublicName, name, *problem);

  c.alertRules = v[kAlertRules].text;
  c.alertmanagers = repeatedValues(args, "alertmanager");
  c.webhooks = repeatedValues(args, "webhook");
  // Both destination flags share one check. The URL passes through redactUrl before it enters the
  // message, unlike the other values, which are shown as given.
  for (const auto& [flag, urls] :
       {std::pair{kAlertmanager, &c.alertmanagers}, std::pair{kWebhook, &c.webhooks}}) {
    for (const std::string& url : *urls)
      if (const auto problem = urlProblem(url)) return error(flag, redactUrl(url), *problem);
  }
  return outcome;
}

// exitWithUsage ends the process, which is why no return follows it; only a complete config
// reaches the caller.
CollectorConfig parseCollectorConfig(int argc, char** argv) {
  CollectorParse outcome = parseCollectorArguments(argumentsOf(argc, argv));
  if (outcome.kind == CollectorParse::Kind::Config) return std::move(outcome.config);
  exitWithUsage(outcome.output, outcome.exitStatus);
}

}  // namespace nodeagent::collector
