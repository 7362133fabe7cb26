// GET /api/fleet's answers, read as the page reads them: rows in the order asked for, pages that
// walk the whole match, filters as the page matched, and rows the same as /api/nodes shows them.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fleet/fleet.hpp"
#include "types/json_writer.hpp"
#include "types/wall_clock.hpp"

namespace nodeagent::collector {
namespace {

namespace json = boost::json;

// Checks the sorting, paging, filtering and reuse of orders behind Fleet::appendQueryJson.
// status() makes 240 varied nodes, Fixture turns them into a fleet with silent and standing nodes,
// and its query() returns a parsed answer. Expected results are worked out from the returned rows
// by separate code in the tests, so the fleet's ordering and matching are compared with a second
// implementation. Fixture's maxAge decides how long one computed order may serve later queries,
// which the later tests rely on. Most tests pass in fixed times; the one on reordering ahead of a
// query runs on the real clock.
constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kT0 = 1'760'000'000 * kSecond;
constexpr Nanos kStaleAfter = 30 * kSecond;
constexpr int kNodes = 240;

// Mixed states and many ties: CPU takes 7 values, memory 5, heights 3 or none.
NodeStatus status(int i) {
  // 37 shares no factor with 240, so i * 37 % 240 gives each i its own number and every node_id is
  // unique. The ids also come out of insertion order: i = 1 gives eu-1037 and i = 7 gives eu-1019.
  NodeStatus s;
  s.NodeID = (i % 2 ? "eu-" : "us-") + std::to_string(1000 + i * 37 % kNodes);
  s.CPUUsage = (i % 7) * 10.5;
  s.MemoryUsage = (i % 5) * 20.0;
  s.DiskInfos = {{"/", double(i % 9), 100, 50}};
  // Every fourth node has a second, much fuller disk, 93 to 95 percent. The capital in its path
  // lets a lower-case filter test case folding.
  if (i % 4 == 0) s.DiskInfos.push_back({"/data/Chain", 95.0 - i % 3, 100, 5});
  s.PrivateIP = "10.0." + std::to_string(i % 3) + "." + std::to_string(i % 250);
  s.PublicIP = i % 6 ? "198.51.100." + std::to_string(i % 4) : "unknown";
  // The fetch error is tested first, so i = 143, a multiple of both 13 and 11, gets the error and
  // not N/A.
  s.Height = i % 13 == 0   ? "fetch error:Timeout"
             : i % 11 == 0 ? "N/A"
                           : std::to_string(5000 + i % 3);
  s.Timestamp = Time{1760000000, 0, 0};
  return s;
}

// A fleet at kT0 + 100 s: one node in ten silent since kT0 (stale), the rest reporting since;
// the heights of one node in eight stood still since kT0 (stalled).
struct Fixture {
  explicit Fixture(Nanos maxAge = 0) : fleet(options(maxAge)) {
    // All nodes report at kT0 first, which gives each height a starting time to stand still from.
    for (int i = 0; i < kNodes; ++i) fleet.update(status(i), kT0);
    for (int i = 0; i < kNodes; ++i) {
      // These 24 nodes are 100 s silent at kNow, well over the 30 s of kStaleAfter.
      if (i % 10 == 0) continue;
      NodeStatus s = status(i);
      // Four characters picks out the numeric heights, since "N/A" has three and the error text
      // more; without that test stoi would throw. Nodes with i divisible by 8 keep their old
      // height and so stand still.
      if (i % 8 != 0 && s.Height.size() == 4) s.Height = std::to_string(std::stoi(s.Height) + 7);
      // Arrivals fall between 91 and 99 s after kT0, so at kNow these reports are 1 to 9 s old.
      fleet.update(std::move(s), kT0 + (90 + i % 10) * kSecond);
    }
  }
  static FleetOptions options(Nanos maxAge) {
    FleetOptions o;
    o.staleAfter = kStaleAfter;
    // The captured prefix, "eu" or "us", is the group.
    o.groupBy = "^([a-z]+)-";
    o.orderMaxAge = maxAge;
    return o;
  }
  json::object query(const FleetQuery& q, Nanos at = kNow) const {
    std::string out;
    fleet.appendQueryJson(out, q, at);
    return json::parse(out).as_object();
  }
  static constexpr Nanos kNow = kT0 + 100 * kSecond;
  Fleet fleet;
};

std::vector<std::string> ids(const json::object& answer) {
  std::vector<std::string> out;
  for (const auto& n : answer.at("nodes").as_array()) out.emplace_back(n.at("node_id").as_string());
  return out;
}

// A row's figure as the page showed it, for comparing rows.
double number(const json::value& v, double none = -1) {
  // Null becomes -1 by default, below any real figure here, so rows without a value come first in
  // ascending order.
  return v.is_null() ? none : v.to_number<double>();
}

// Orders the states by severity: stale above fetch_error, then stalled, then current.
int rank(const json::value& row) {
  const auto state = row.at("state").as_string();
  return state == "stale" ? 3 : state == "fetch_error" ? 2 : state == "stalled" ? 1 : 0;
}

TEST(FleetQuery, SortsEveryColumnBothWaysWithTiesByNodeId) {
  const Fixture f;
  // The page's sort keys, read from the rows it draws.
  using Key = std::function<std::tuple<double, double, double, std::string>(const json::value&)>;
  // Every key has the same type, three numbers and a string. A column fills the places it needs
  // and leaves the rest equal, so they do not affect the comparison.
  const auto num = [](auto get) -> Key {
    return [get](const json::value& r) { return std::tuple{get(r), 0.0, 0.0, std::string()}; };
  };
  const auto text = [](const char* member) -> Key {
    return [member](const json::value& r) {
      return std::tuple{0.0, 0.0, 0.0, std::string(r.at(member).as_string())};
    };
  };
  // "worst" negates its parts so that ascending order puts the worst first: a stale row has -3, a
  // current one 0. A missing lag becomes +1 and follows a lag of 0. "received" is negated too, so
  // a report 1 s old (-1) sorts after one 100 s old (-100).
  const std::pair<std::string, Key> columns[] = {
      {"worst",
       [](const json::value& r) {
         return std::tuple{double(-rank(r)), -number(r.at("height_lag")),
                           -number(r.at("seconds_since_height_change")), std::string()};
       }},
      {"node_id", text("node_id")},
      {"state", num([](const json::value& r) { return double(rank(r)); })},
      {"height", num([](const json::value& r) { return number(r.at("height_number")); })},
      {"lag", num([](const json::value& r) { return number(r.at("height_lag")); })},
      {"since_change",
       num([](const json::value& r) { return number(r.at("seconds_since_height_change")); })},
      {"cpu", num([](const json::value& r) { return number(r.at("cpu_usage")); })},
      {"memory", num([](const json::value& r) { return number(r.at("memory_usage")); })},
      {"disk", num([](const json::value& r) {
         // A row counts by its fullest disk: for i = 4 that is the larger of 4 and 94.
         double m = -1;
         for (const auto& d : r.at("disk_infos").as_array())
           m = std::max(m, d.at("used_percent").to_number<double>());
         return m;
       })},
      {"full_in", num([](const json::value& r) {
         // Infinity places rows without a forecast after all rows that have one.
         double soonest = std::numeric_limits<double>::infinity();
         for (const auto& d : r.at("disk_infos").as_array())
           if (!d.at("full_in_seconds").is_null())
             soonest = std::min(soonest, d.at("full_in_seconds").to_number<double>());
         return soonest;
       })},
      {"availability", num([](const json::value& r) {
         const auto& a = r.at("availability_7d");
         // A share is at most 1, so 2.0 puts missing shares last. The fixture sets no shares, so
         // the whole column is one tie and tests the node_id order.
         return a.is_null() ? 2.0 : a.to_number<double>();
       })},
      {"private_ip", text("private_ip")},
      {"public_ip", text("public_ip")},
      {"received", num([](const json::value& r) { return -number(r.at("seconds_since_report")); })},
  };
  // A column added to the fleet without a key here fails at once instead of going untested.
  ASSERT_EQ(Fleet::sortColumns().size(), std::size(columns));
  for (const auto& [name, key] : columns) {
    for (const bool descending : {false, true}) {
      SCOPED_TRACE(name + (descending ? " desc" : " asc"));
      FleetQuery q;
      q.sort = name;
      q.descending = descending;
      // The page must hold all 240 rows, because the checks below compare neighbours across the
      // whole fleet.
      q.limit = kMaxFleetPageRows;
      const auto answer = f.query(q);
      const auto& rows = answer.at("nodes").as_array();
      ASSERT_EQ(rows.size(), std::size_t{kNodes});
      EXPECT_EQ(answer.at("sort").as_string(), name);
      std::set<std::string> seen;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        seen.emplace(rows[i].at("node_id").as_string());
        if (i == 0) continue;
        auto a = key(rows[i - 1]), b = key(rows[i]);
        // Swapping the keys lets one LE check serve both directions. The rows themselves are not
        // swapped, so the tie check still demands ascending node_id when descending.
        if (descending) std::swap(a, b);
        ASSERT_LE(a, b) << "rows " << i - 1 << " and " << i;
        if (a == b) {  // a tie: node_id ascending, either way
          ASSERT_LT(rows[i - 1].at("node_id").as_string(), rows[i].at("node_id").as_string());
        }
      }
      // Together with the row count this shows that no node is repeated or left out.
      EXPECT_EQ(seen.size(), std::size_t{kNodes});
    }
  }
}

TEST(FleetQuery, PagesWalkTheWholeMatchAndRowsAreTheNodesOfTheFleetView) {
  const Fixture f;
  FleetQuery all;
  // CPU has only 7 values for 240 nodes, so page borders cut through ties. The pages add up to the
  // whole list only if tied rows keep the same order in every query.
  all.sort = "cpu";
  all.limit = kMaxFleetPageRows;
  const auto whole = ids(f.query(all));

  FleetQuery q = all;
  q.limit = 64;
  std::vector<std::string> walked;
  // Offsets 0, 64, 128 and 192 give three full pages and a last one of 48.
  for (q.offset = 0; q.offset < kNodes; q.offset += q.limit) {
    const auto page = f.query(q);
    EXPECT_EQ(page.at("matched").as_int64(), kNodes);
    EXPECT_EQ(page.at("offset").as_int64(), std::int64_t(q.offset));
    const auto rows = ids(page);
    EXPECT_EQ(rows.size(), std::min<std::size_t>(q.limit, kNodes - q.offset));
    walked.insert(walked.end(), rows.begin(), rows.end());
  }
  EXPECT_EQ(walked, whole);
  q.offset = 5000;
  // An offset past the end is not an error: the page is empty while matched still counts the whole
  // result.
  const auto beyond = f.query(q);
  EXPECT_TRUE(beyond.at("nodes").as_array().empty());
  EXPECT_EQ(beyond.at("matched").as_int64(), kNodes);

  // Each row is its node's object of /api/nodes, member for member, and the totals are its own.
  std::string document;
  const auto pieces = f.fleet.nodesJson(Fixture::kNow);
  while (pieces(document)) {
  }
  const auto view = json::parse(document).as_object();
  // Indexed by node_id because the fleet view and the query list the nodes in different orders.
  std::map<std::string, json::value> byId;
  for (const auto& n : view.at("nodes").as_array())
    byId[std::string(n.at("node_id").as_string())] = n;
  const auto answer = f.query(all);
  for (const auto& row : answer.at("nodes").as_array())
    EXPECT_EQ(row, byId.at(std::string(row.at("node_id").as_string())));
  EXPECT_EQ(answer.at("totals"), view.at("totals"));
  EXPECT_EQ(answer.at("generated_at"), view.at("generated_at"));
}

TEST(FleetQuery, FiltersAsThePageDidAndByState) {
  const Fixture f(kSecond);  // one order for every query: filters kept with it are reused
  // Every node's row, to count the expected matches from.
  FleetQuery all;
  all.limit = kMaxFleetPageRows;
  // Copies the array out, since the answer it comes from is a temporary that ends with this
  // statement.
  const auto rows = f.query(all).at("nodes").as_array();
  const auto expect = [&](const std::function<bool(const json::value&)>& pred) {
    std::set<std::string> out;
    for (const auto& r : rows)
      if (pred(r)) out.emplace(r.at("node_id").as_string());
    return out;
  };
  // This comparison is exact in case, unlike the filter under test, so the cases below pass it the
  // text as stored.
  const auto has = [](const json::value& r, const char* m, std::string_view t) {
    return std::string_view(r.at(m).as_string()).find(t) != std::string_view::npos;
  };
  // States of 0 means no restriction by state, and when both are given a row must meet both. The
  // first case also shows that the filter is trimmed and its case ignored, and "Height Not" finds
  // the rows whose state reads "stalled".
  struct Case {
    std::string filter;
    unsigned states;
    std::function<bool(const json::value&)> match;
  } cases[] = {
      {"  EU-10 ", 0, [&](const json::value& r) { return has(r, "node_id", "eu-10"); }},
      {"data/chain", 0,
       [&](const json::value& r) { return r.at("disk_infos").as_array().size() == 2; }},
      {"Height Not", 0, [&](const json::value& r) { return has(r, "state", "stalled"); }},
      {"timeout", 0, [&](const json::value& r) { return has(r, "height", "Timeout"); }},
      {"10.0.2.", 0, [&](const json::value& r) { return has(r, "private_ip", "10.0.2."); }},
      {"unknown", 0, [&](const json::value& r) { return has(r, "public_ip", "unknown"); }},
      // The group: the regular expression's match ("us"), found in node_ids too.
      {"us", 0, [&](const json::value& r) { return has(r, "group", "us"); }},
      {"", kStateStale, [&](const json::value& r) { return has(r, "state", "stale"); }},
      {"", kStateStale | kStateFetchError,
       [&](const json::value& r) { return has(r, "state", "stale") || has(r, "state", "fetch"); }},
      {"eu", kStateCurrent,
       [&](const json::value& r) { return has(r, "group", "eu") && has(r, "state", "current"); }},
      {"no such text", 0, [](const json::value&) { return false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("filter '" + c.filter + "' states " + std::to_string(c.states));
    const auto want = expect(c.match);
    if (c.filter != "no such text") {
      // Guards against a case that passes only because nothing was expected and nothing came back.
      ASSERT_FALSE(want.empty());
    }
    FleetQuery q;
    q.filter = c.filter;
    q.states = c.states;
    q.limit = 7;
    // Twice: the second answer comes from the filter kept with the order.
    for (int round = 0; round < 2; ++round) {
      std::set<std::string> got;
      std::size_t matched = 0;
      // A page shorter than the limit ends the walk: 24 matches come as 7, 7, 7 and 3. An exact
      // multiple such as 14 takes one more, empty page.
      for (q.offset = 0;; q.offset += q.limit) {
        const auto page = f.query(q);
        matched = page.at("matched").as_int64();
        const auto some = ids(page);
        got.insert(some.begin(), some.end());
        if (some.size() < q.limit) break;
      }
      EXPECT_EQ(got, want);
      // matched counts the whole result, not the page, so the value from the last page is enough.
      EXPECT_EQ(matched, want.size());
    }
  }
}

TEST(FleetQuery, AnOrderServesItsPeriodAndTheNextQueryAfterItSeesNewReports) {
  Fixture f(kSecond);
  FleetQuery q;
  q.sort = "node_id";
  q.limit = kMaxFleetPageRows;
  const Nanos now = Fixture::kNow;
  const auto before = f.query(q, now);
  NodeStatus s = status(1);
  // Sorts before every "eu-" and "us-" name, so the first row alone tells whether an order
  // includes the new node.
  s.NodeID = "aa-new";
  f.fleet.update(std::move(s), now);
  // Within the period: the order taken at NOW, stamped with its time.
  const auto within = f.query(q, now + kSecond / 2);
  // Half a second is within the one-second period, so the new node must not appear yet even though
  // the fleet already holds it.
  EXPECT_EQ(ids(within), ids(before));
  EXPECT_EQ(within.at("generated_at"), before.at("generated_at"));
  // Another column asked soon after (before half the period) is ordered from the same moment.
  FleetQuery other = q;
  other.sort = "cpu";
  // Still 240 and not 241: the new column is ordered from the nodes as they were before the
  // update.
  EXPECT_EQ(f.query(other, now + kSecond / 4).at("matched").as_int64(), kNodes);
  // After it, and after a clock set back: the fleet as it is.
  for (const Nanos at : {now + kSecond, now - kSecond}) {
    const auto after = f.query(q, at);
    EXPECT_EQ(ids(after).front(), "aa-new");
    EXPECT_EQ(after.at("totals").at("nodes").as_int64(), kNodes + 1);
  }
}

TEST(FleetQuery, AColumnAskedForIsOrderedAgainBeforeAQueryNeedsIt) {
  Fixture f(kSecond / 5);
  FleetQuery q;
  q.sort = "node_id";
  // The callers' clock: the fixture's time, running from here on.
  const auto began = std::chrono::steady_clock::now();
  // Adds real elapsed time to the fixture's time, so orders age in step with the sleeps below.
  const auto clock = [&] {
    return Fixture::kNow +
           std::chrono::nanoseconds(std::chrono::steady_clock::now() - began).count();
  };
  // The times queries asked at: an order a query took is stamped with one of them.
  std::set<std::string> asked;
  const auto query = [&] {
    const Nanos now = clock();
    std::string stamp;
    // Written as JSON, quotes included, so it can be compared with the serialized generated_at.
    EXPECT_TRUE(appendJsonTime(stamp, timeOfNanos(now)));
    asked.insert(stamp);
    return f.query(q, now);
  };
  // The column has to be asked for once before it is kept in order ahead of queries.
  query();
  NodeStatus s = status(1);
  s.NodeID = "aa-new";
  f.fleet.update(std::move(s), Fixture::kNow);
  // An answer that shows the new node from an order no query took: the keeper's.
  bool kept = false;
  // Waits at least 5 s in all before giving up. At 10 ms between queries there are many chances
  // within each 200 ms period to meet an order taken between two queries.
  for (int i = 0; i < 500 && !kept; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto answer = query();
    // The name alone would prove nothing, since a query after the period sees the new node too.
    // The stamp must also differ from every time a query asked at.
    kept = ids(answer).front() == "aa-new" &&
           !asked.contains(json::serialize(answer.at("generated_at")));
  }
  EXPECT_TRUE(kept);
}

TEST(FleetQuery, QueriesOfEveryColumnWhileTheFleetChangesEachSeeOneMoment) {
  // Orders last only 1 ms, so they are replaced constantly while the writer runs.
  Fixture f(kSecond / 1000);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; !done; ++round)
      for (int i = 0; i < kNodes && !done; ++i) {
        NodeStatus s = status(i);
        // Names repeat every three rounds, so the writer adds at most 720 nodes and then updates
        // them, and the fleet stays bounded.
        s.NodeID = "w-" + std::to_string(round % 3) + "-" + std::to_string(i);
        f.fleet.update(std::move(s), Fixture::kNow);
        // The cutoff lies between the arrivals of the fixture's silent nodes, 100 s before kNow,
        // and those of the others, at most 9 s before it.
        if (round % 3 == 2) f.fleet.prune(Fixture::kNow - 50 * kSecond);
      }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      const auto columns = Fleet::sortColumns();
      for (int k = 0; k < 200; ++k) {
        FleetQuery q;
        // Each reader starts one column further on, so different columns are asked for at the same
        // time.
        q.sort = columns[(k + t) % columns.size()];
        q.descending = k % 2;
        q.filter = k % 3 ? "" : "w-1";
        q.limit = 50;
        // Time moves on half a millisecond per query, so a reader outlasts an order's period every
        // second query.
        const auto answer = f.query(q, Fixture::kNow + k * kSecond / 2000);
        const auto& totals = answer.at("totals").as_object();
        // The four state counts add up to the node count only if all were taken at the same
        // moment, not while nodes came and went.
        EXPECT_EQ(totals.at("nodes").as_int64(),
                  totals.at("current").as_int64() + totals.at("stale").as_int64() +
                      totals.at("stalled").as_int64() + totals.at("fetch_error").as_int64());
        EXPECT_LE(answer.at("matched").as_int64(), totals.at("nodes").as_int64());
      }
    });
  for (auto& r : readers) r.join();
  // Set after the readers have finished, so the fleet can keep changing during all their queries.
  // The writer must be joined before the fleet it uses is destroyed.
  done = true;
  writer.join();
}

}  // namespace
}  // namespace nodeagent::collector
