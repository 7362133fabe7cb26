/*
 * Reads the query parameters of a fleet request into a FleetQuery and answers with the JSON the
 * fleet writes for it. Parsing stops at the first bad parameter, and its message becomes a 400
 * reply, so the fleet is asked only with a query that passed the checks.
 */
#include "collector/fleet_query_api.hpp"

#include <algorithm>
#include <charconv>

namespace nodeagent::collector {
namespace {

// An offset beyond any fleet's size: the digits are read, the value is no use.
constexpr std::size_t kMaxOffset = 1'000'000'000;

Result<std::size_t> wholeNumber(std::string_view name, std::string_view text, std::size_t min,
                                std::size_t max) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no leading space or sign for an unsigned type and reports overflow through
  // ec. It stops at the first character that isn't a digit, so the end check is what refuses
  // "12x".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min ||
      value > max)
    return Error{std::string(name) + ": want a whole number from " + std::to_string(min) + " to " +
                 std::to_string(max)};
  return value;
}

}  // namespace

Result<FleetQuery> parseFleetQuery(const Target& target) {
  FleetQuery q;
  std::vector<std::string_view> seen;
  for (const auto& [key, value] : target.query) {
    static constexpr std::string_view kKnown[] = {"sort",  "order",  "filter",
                                                  "state", "offset", "limit"};
    // Unknown parameters are ignored, even when repeated; a known one may appear once.
    if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown)) continue;
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
      return Error{key + ": given more than once"};
    seen.push_back(key);
    if (key == "sort") {
      const auto columns = Fleet::sortColumns();
      if (std::find(columns.begin(), columns.end(), value) == columns.end()) {
        std::string names;
        // The separator goes in front of each name but the first, giving "a, b, c".
        for (const std::string_view c : columns) (names += names.empty() ? "" : ", ") += c;
        return Error{"sort: want one of " + names};
      }
      q.sort = value;
    } else if (key == "order") {
      if (value != "asc" && value != "desc") return Error{"order: want asc or desc"};
      q.descending = value == "desc";
    } else if (key == "filter") {
      if (value.size() > kMaxFleetFilterBytes)
        return Error{"filter: longer than " + std::to_string(kMaxFleetFilterBytes) + " bytes"};
      q.filter = value;
    } else if (key == "state") {
      // A comma-separated list; empty: every state.
      for (std::size_t from = 0; !value.empty() && from <= value.size();) {
        // Without a further comma the end of the text closes the item. For "stale,stalled" the
        // items start at 0 and 6; then from becomes 14, past the size of 13, and the loop ends.
        const std::size_t comma = std::min(value.find(',', from), value.size());
        const auto bit = fleetStateBit(std::string_view(value).substr(from, comma - from));
        if (!bit)
          return Error{"state: want current, stalled, fetch_error or stale, comma-separated"};
        // States are combined as bits, so naming one twice changes nothing.
        q.states |= *bit;
        from = comma + 1;
      }
    } else if (key == "offset") {
      auto n = wholeNumber(key, value, 0, kMaxOffset);
      if (!n) return Error{n.error()};
      q.offset = *n;
    } else if (key == "limit") {
      auto n = wholeNumber(key, value, 1, kMaxFleetPageRows);
      if (!n) return Error{n.error()};
      q.limit = *n;
    }
  }
  return q;
}

void fleetQuery(Services& s, HttpRequest, const Target& target, Respond respond) {
  auto query = parseFleetQuery(target);
  if (!query) return respond(text(400, query.error() + "\n"));
  HttpResponse r;
  r.contentType = kJson;
  // The body is built whole before the reply goes out.
  s.fleet.appendQueryJson(r.body, *query, s.clock.now());
  r.headers.emplace_back("Cache-Control", "no-store");
  respond(std::move(r));
}

}  // namespace nodeagent::collector
