/*
 * Builds the JSON object in one string, adding fixed key text and values by turns, so the order of
 * the statements is the order of the keys. A float or time that can't be written ends the work at
 * once with that value's error. The caller therefore gets either the complete object or an error,
 * never part of a text.
 */
#include "types/report_body.hpp"

#include "types/json_writer.hpp"

namespace nodeagent {

Result<std::string> encodeReportBody(const NodeStatus& status) {
  // Keys, punctuation and numbers of a typical record fit in a few hundred bytes; texts are
  // usually copied unchanged, so their lengths are a good estimate of the rest.
  std::size_t estimate = 320 + status.NodeID.size() + status.PrivateIP.size() +
                         status.PublicIP.size() + status.Height.size();
  // The estimate only sizes the reservation: too low costs a reallocation, not a wrong result. A
  // disk with a 5-byte path adds 101.
  for (const DiskInfo& disk : status.DiskInfos) estimate += 96 + disk.Path.size();

  std::string out;
  out.reserve(estimate);
  out += "{\"node_id\":";
  appendJsonString(out, status.NodeID);
  out += ",\"cpu_usage\":";
  if (auto r = appendJsonFloat(out, status.CPUUsage); !r) return Error{r.error()};
  out += ",\"memory_usage\":";
  if (auto r = appendJsonFloat(out, status.MemoryUsage); !r) return Error{r.error()};
  out += ",\"memory_total\":";
  appendJsonUint(out, status.MemoryTotal);
  out += ",\"memory_free\":";
  appendJsonUint(out, status.MemoryFree);
  out += ",\"disk_infos\":[";
  bool first = true;
  for (const DiskInfo& disk : status.DiskInfos) {
    // The comma goes before each element but the first, so no disks give [] and two give one comma
    // between their objects.
    out += first ? "{\"path\":" : ",{\"path\":";
    first = false;
    appendJsonString(out, disk.Path);
    out += ",\"used_percent\":";
    if (auto r = appendJsonFloat(out, disk.UsedPercent); !r) return Error{r.error()};
    out += ",\"total\":";
    appendJsonUint(out, disk.Total);
    out += ",\"free\":";
    appendJsonUint(out, disk.Free);
    out += '}';
  }
  out += "],\"private_ip\":";
  appendJsonString(out, status.PrivateIP);
  out += ",\"public_ip\":";
  appendJsonString(out, status.PublicIP);
  out += ",\"height\":";
  appendJsonString(out, status.Height);
  out += ",\"timestamp\":";
  if (auto r = appendJsonTime(out, status.Timestamp); !r) return Error{r.error()};
  out += ",\"last_heartbeat\":";
  if (auto r = appendJsonTime(out, status.LastHeartbeat); !r) return Error{r.error()};
  out += '}';
  return out;
}

}  // namespace nodeagent
