/*
 * Builds the text in one string that the helpers append to, in the order the format needs:
 * measurement name, tags, a blank, fields, a blank, timestamp, newline. The first field of a line
 * goes through appendFloat, which is given the separator; appendInteger writes its own comma and
 * so has to follow another field. A float that cannot be written ends the report with an error,
 * and the partial text is dropped.
 */
#include "line_protocol.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "types/json_writer.hpp"

namespace nodeagent::bench {
namespace {

// Tag keys and values: a comma, an equals sign or a blank would end them.
void appendTag(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  out += key;
  out += '=';
  for (char c : value) {
    if (c == ',' || c == '=' || c == ' ') out += '\\';
    out += c;
  }
}

// The shortest digits that read back as the value, as the collector's JSON has them.
Result<void> appendFloat(std::string& out, char separator, std::string_view key, double value) {
  out += separator;
  out += key;
  out += '=';
  return appendJsonFloat(out, value);
}

void appendInteger(std::string& out, std::string_view key, std::uint64_t value) {
  out += ',';
  out += key;
  out += '=';
  appendJsonUint(out, value);
  // The suffix marks an integer field; without it the number would be read as a float.
  out += 'i';
}

void appendTimestamp(std::string& out, const Time& t) {
  out += ' ';
  // 2 s and 5 ns give 2000000005.
  appendJsonInt(out, t.unixSeconds * 1'000'000'000 + t.nanos);
  out += '\n';
}

// At most 19 digits, so std::stoull can neither overflow nor throw; "", "-5" and "0x1f" fail.
bool decimal(std::string_view text) {
  return !text.empty() && text.size() < 20 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

Result<std::string> lineProtocolReport(const NodeStatus& s) {
  std::string out;
  out.reserve(512);
  out += "node";
  appendTag(out, "node_id", s.NodeID);
  appendTag(out, "private_ip", s.PrivateIP);
  appendTag(out, "public_ip", s.PublicIP);
  if (auto r = appendFloat(out, ' ', "cpu_usage", s.CPUUsage); !r) return makeError(r.error());
  if (auto r = appendFloat(out, ',', "memory_usage", s.MemoryUsage); !r)
    return makeError(r.error());
  appendInteger(out, "memory_total", s.MemoryTotal);
  appendInteger(out, "memory_free", s.MemoryFree);
  if (decimal(s.Height)) {
    appendInteger(out, "height", std::stoull(s.Height));
  } else {
    out += ",height=\"";
    // Inside quotes, commas and blanks need no escape.
    for (char c : s.Height) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  appendTimestamp(out, s.Timestamp);
  for (const DiskInfo& d : s.DiskInfos) {
    out += "disk";
    appendTag(out, "node_id", s.NodeID);
    appendTag(out, "mount", d.Path);
    if (auto r = appendFloat(out, ' ', "used_percent", d.UsedPercent); !r)
      return makeError(r.error());
    appendInteger(out, "total", d.Total);
    appendInteger(out, "free", d.Free);
    appendTimestamp(out, s.Timestamp);
  }
  return Result<std::string>(std::move(out));
}

}  // namespace nodeagent::bench
