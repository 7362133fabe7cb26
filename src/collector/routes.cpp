/*
 * Reads a request target into a route, a decoded node id and query parameters, and reads a time
 * bound's text into nanoseconds within the store's range. readTarget decodes the query first, then
 * compares the path with the fixed names and last with the one pattern that holds a node id. On a
 * bad escape it returns early with the route still NotFound, so a caller has to look at problem
 * before route. Neither function keeps state.
 */
#include "collector/routes.hpp"

#include "collector/report_parser.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {

Target readTarget(std::string_view target) {
  Target t;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    if (const std::size_t hash = query.find('#'); hash != std::string_view::npos)
      query = query.substr(0, hash);
    // Pairs are split before they are decoded, so an escaped separator stays inside its value:
    // a=1%262 gives the key a with the value 1&2.
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (pair.empty()) continue;
      const std::size_t eq = pair.find('=');
      auto key = percentDecode(pair.substr(0, eq));
      auto value = percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      if (!key || !value) {
        t.problem = "bad percent escape in the query";
        return t;
      }
      t.query.emplace_back(std::move(*key), std::move(*value));
    }
  }

  if (path == "/api/report") {
    t.route = Route::Report;
  } else if (path == "/api/nodes") {
    t.route = Route::Nodes;
  } else if (path == "/metrics") {
    t.route = Route::Metrics;
  } else if (path == "/healthz") {
    t.route = Route::Healthz;
  } else if (path == "/readyz") {
    t.route = Route::Readyz;
  } else if (path == "/api/alerts") {
    t.route = Route::Alerts;
  } else {
    constexpr std::string_view prefix = "/api/nodes/";
    constexpr std::string_view suffix = "/reports";
    // Strictly longer than both parts together, so at least one character is left for the node id;
    // /api/nodes//reports stays NotFound.
    if (path.size() > prefix.size() + suffix.size() && path.starts_with(prefix) &&
        path.ends_with(suffix)) {
      const std::string_view segment =
          path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
      if (segment.find('/') == std::string_view::npos) {
        auto id = percentDecode(segment);
        // The route is left at NotFound here, so only problem tells this 400 from a 404.
        if (!id) {
          t.problem = "bad percent escape in the node_id";
          return t;
        }
        t.route = Route::NodeReports;
        t.nodeId = std::move(*id);
      }
    }
  }
  return t;
}

Result<store::Nanos> parseTimeBound(std::string_view text) {
  constexpr std::int64_t kEarliestSecond = store::kEarliestTime / store::kNanosPerSecond;
  constexpr std::int64_t kLatestSecond = store::kLatestTime / store::kNanosPerSecond;
  const Error outOfRange{
      "out of range: want a time from 1678-01-01T00:00:00Z to 2262-01-01T00:00:00Z"};
  if (const auto time = parseRfc3339(text)) {
    // Checked in seconds, before they are multiplied.
    if (time->unixSeconds < kEarliestSecond || time->unixSeconds > kLatestSecond ||
        (time->unixSeconds == kLatestSecond && time->nanos > 0))
      return outOfRange;
    // Cannot overflow: the seconds were held to the store's range just above, and the last second
    // is accepted only without a fraction.
    return time->unixSeconds * store::kNanosPerSecond + time->nanos;
  }
  const Error unreadable{"want an RFC 3339 time or Unix seconds"};
  // Unix seconds, with up to nine fraction digits (more are dropped).
  std::size_t i = 0;
  std::int64_t seconds = 0;
  bool beyond = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (!beyond) seconds = seconds * 10 + (text[i] - '0');
    // Once set, beyond stays set, and seconds keeps the value that passed the limit and is not
    // used again as a time.
    beyond = beyond || seconds > kLatestSecond;  // read on: the rest must still be digits
  }
  if (i == 0) return unreadable;
  std::int64_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::int64_t scale = 100'000'000;
    const std::size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // For ".25" this adds 2 * 100,000,000 and then 5 * 10,000,000, which makes 250,000,000 ns.
      nanos += (text[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return unreadable;
  }
  // Whatever stopped the digit loops has to be the end of the text: "1e9" stops at the e and is
  // unreadable.
  if (i != text.size()) return unreadable;
  if (beyond || (seconds == kLatestSecond && nanos > 0)) return outOfRange;
  return seconds * store::kNanosPerSecond + nanos;
}

}  // namespace nodeagent::collector
