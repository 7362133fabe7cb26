// The collector's reading of a report body on arbitrary bytes. A body it takes is JSON that an
// independent reader (Boost.JSON) takes too, with the same texts and integers, and the record
// written back by the agent's encoder reads back the same. A body refused as malformed JSON is
// refused by the independent reader too (but for the collector's own stricter rules: duplicate
// members, nesting depth, a top-level value that is not an object). Every refusal is one line.

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "collector/report_parser.hpp"
#include "fuzz_support.hpp"
#include "types/report_body.hpp"

namespace {

namespace json = boost::json;
using nodeagent::NodeStatus;
using nodeagent::collector::ParsedReport;
using nodeagent::collector::parseReport;
using nodeagent::collector::ReportProblem;

// Escapes of UTF-16 surrogates: the collector reads a lone half as U+FFFD, which the other
// reader refuses; such inputs are left out of the comparison.
bool hasSurrogateEscape(std::string_view body) {
  for (std::size_t i = 0; i + 3 < body.size(); ++i) {
    if (body[i] == '\\' && body[i + 1] == 'u' && (body[i + 2] == 'd' || body[i + 2] == 'D')) {
      const char c = body[i + 3];
      if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
    }
  }
  return false;
}

void checkSameAsIndependentReader(std::string_view body, const NodeStatus& s) {
  json::parse_options options;
  options.max_depth = 1000;
  json::error_code ec;
  const json::value v = json::parse(body, ec, {}, options);
  // Boost.JSON gives up on exponents beyond its range, where the collector (like any IEEE reader)
  // takes a tiny number as 0 and refuses a huge one: nothing to compare against.
  if (ec == json::error::exponent_overflow) return;
  FUZZ_CHECK(!ec, "taken, but the other reader says " + ec.message() + ": " + fuzz::show(body));
  FUZZ_CHECK(v.is_object(), fuzz::show(body));
  const auto& o = v.as_object();
  auto text = [&](const char* key) { return std::string(o.at(key).as_string()); };
  auto integer = [&](const json::value& n) {
    return n.is_uint64() ? n.as_uint64() : static_cast<std::uint64_t>(n.as_int64());
  };
  FUZZ_CHECK(text("node_id") == s.NodeID, fuzz::show(body));
  FUZZ_CHECK(text("private_ip") == s.PrivateIP, fuzz::show(body));
  FUZZ_CHECK(text("public_ip") == s.PublicIP, fuzz::show(body));
  FUZZ_CHECK(text("height") == s.Height, fuzz::show(body));
  FUZZ_CHECK(integer(o.at("memory_total")) == s.MemoryTotal, fuzz::show(body));
  FUZZ_CHECK(integer(o.at("memory_free")) == s.MemoryFree, fuzz::show(body));
  const auto& disks = o.at("disk_infos").as_array();
  FUZZ_CHECK(disks.size() == s.DiskInfos.size(), fuzz::show(body));
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const auto& d = disks[i].as_object();
    FUZZ_CHECK(std::string(d.at("path").as_string()) == s.DiskInfos[i].Path, fuzz::show(body));
    FUZZ_CHECK(integer(d.at("total")) == s.DiskInfos[i].Total, fuzz::show(body));
    FUZZ_CHECK(integer(d.at("free")) == s.DiskInfos[i].Free, fuzz::show(body));
  }
}

void checkRefusedByIndependentReader(std::string_view body, const std::string& problem) {
  if (problem.find("duplicate member") != std::string::npos ||
      problem.find("nesting deeper than") != std::string::npos ||
      problem.find("must be one JSON object") != std::string::npos)
    return;
  json::parse_options options;
  options.max_depth = 1000;
  json::error_code ec;
  (void)json::parse(body, ec, {}, options);
  FUZZ_CHECK(ec, "refused (" + problem + ") but the other reader takes " + fuzz::show(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const ParsedReport r = parseReport(body);
  const bool compare = !hasSurrogateEscape(body);

  if (r.problem) {
    const std::string& text = r.problem->text;
    FUZZ_CHECK(!text.empty() && text.find('\n') == std::string::npos &&
                   text.find('\r') == std::string::npos,
               "refusal is not one line: " + fuzz::show(text));
    if (compare && r.problem->kind == ReportProblem::Kind::MalformedJson)
      checkRefusedByIndependentReader(body, text);
    return 0;
  }

  if (compare) checkSameAsIndependentReader(body, r.status);

  // The record survives the agent's encoder: what is read back is the same record.
  const auto again = nodeagent::encodeReportBody(r.status);
  FUZZ_CHECK(again.ok(), again.ok() ? "" : again.error());
  const ParsedReport back = parseReport(*again);
  FUZZ_CHECK(!back.problem, back.problem ? back.problem->text : "");
  const NodeStatus& a = r.status;
  const NodeStatus& b = back.status;
  FUZZ_CHECK(a.NodeID == b.NodeID && a.PrivateIP == b.PrivateIP && a.PublicIP == b.PublicIP &&
                 a.Height == b.Height && a.MemoryTotal == b.MemoryTotal &&
                 a.MemoryFree == b.MemoryFree && a.DiskInfos == b.DiskInfos,
             fuzz::show(*again));
  FUZZ_CHECK(a.CPUUsage == b.CPUUsage && a.MemoryUsage == b.MemoryUsage, fuzz::show(*again));
  FUZZ_CHECK(a.Timestamp == b.Timestamp && a.LastHeartbeat == b.LastHeartbeat, fuzz::show(*again));
  return 0;
}
