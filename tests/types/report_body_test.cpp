/*
 * Pins the JSON text that encodeReportBody makes from a NodeStatus, and the error text when a
 * value can't be written. Most tests go through encodeOk and compare exact bytes or fragments,
 * which fixes member order, escapes and number format. The failure test calls the encoder directly
 * and mends one bad value at a time. The last test parses the output with Boost.JSON and compares
 * it with the input, so a mistake shared by encoder and expected text would still show.
 */
#include "types/report_body.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// Boost.JSON compiled into this test only: an independent reader that proves the body is JSON.
#include <boost/json/src.hpp>

namespace nodeagent {
namespace {

constexpr std::int64_t kUnix2024_02_29_Noon = 1709208000;  // 2024-02-29T12:00:00Z
// The first second whose year no longer fits in four digits.
constexpr std::int64_t kUnixYear10000 = 253402300800;      // 10000-01-01T00:00:00Z

// LastHeartbeat is left at its default, so the encoded example ends with the year 1 time.
NodeStatus workedExample() {
  NodeStatus s;
  s.NodeID = "rack-3&4";
  s.CPUUsage = 12.5;
  s.MemoryUsage = 41.87;
  s.MemoryTotal = 8231661568;
  s.MemoryFree = 4785623040;
  s.DiskInfos = {{"/", 63.2, 52710469632, 19394220032}, {"/data", 0, 0, 0}};
  s.PrivateIP = "10.0.0.12";
  s.PublicIP = "unknown";
  s.Height = "19876543";
  // 2025-03-14 09:26:53.589793230 at +01:00, that is 08:26:53 UTC.
  s.Timestamp = Time{1741940813, 589793230, 3600};
  return s;
}

// A failure is recorded but doesn't stop the caller, which then gets an empty string rather than a
// dereferenced error.
std::string encodeOk(const NodeStatus& s) {
  auto body = encodeReportBody(s);
  EXPECT_TRUE(body.ok()) << body.error();
  return body.ok() ? *body : std::string();
}

TEST(ReportBody, WorkedExampleByteForByte) {
  EXPECT_EQ(encodeOk(workedExample()),
            R"({"node_id":"rack-3\u00264","cpu_usage":12.5,"memory_usage":41.87,)"
            R"("memory_total":8231661568,"memory_free":4785623040,"disk_infos":[)"
            R"({"path":"/","used_percent":63.2,"total":52710469632,"free":19394220032},)"
            R"({"path":"/data","used_percent":0,"total":0,"free":0}],"private_ip":"10.0.0.12",)"
            R"("public_ip":"unknown","height":"19876543",)"
            R"("timestamp":"2025-03-14T09:26:53.58979323+01:00",)"
            R"("last_heartbeat":"0001-01-01T00:00:00Z"})");
}

// A default Time encodes as year 1, not as the Unix epoch, and empty or zero members are written
// rather than left out.
TEST(ReportBody, AllZeroRecordKeepsEveryMember) {
  NodeStatus s;
  s.DiskInfos = {DiskInfo{}};
  EXPECT_EQ(encodeOk(s),
            R"({"node_id":"","cpu_usage":0,"memory_usage":0,"memory_total":0,"memory_free":0,)"
            R"("disk_infos":[{"path":"","used_percent":0,"total":0,"free":0}],"private_ip":"",)"
            R"("public_ip":"","height":"","timestamp":"0001-01-01T00:00:00Z",)"
            R"("last_heartbeat":"0001-01-01T00:00:00Z"})");
}

TEST(ReportBody, EmptyDiskListIsAnEmptyArray) {
  EXPECT_NE(encodeOk(NodeStatus{}).find(R"("disk_infos":[],)"), std::string::npos);
}

TEST(ReportBody, LargestUnsignedWrittenInFull) {
  NodeStatus s;
  // This is 2^64 - 1. Passing it through a double would round it to 18446744073709551616, so the
  // exact digits show that integers stay integers.
  s.MemoryTotal = std::numeric_limits<std::uint64_t>::max();
  s.DiskInfos = {{"/", 1, std::numeric_limits<std::uint64_t>::max(), 1}};
  const std::string body = encodeOk(s);
  EXPECT_NE(body.find(R"("memory_total":18446744073709551615,)"), std::string::npos);
  EXPECT_NE(body.find(R"("total":18446744073709551615,"free":1})"), std::string::npos);
}

// Three bad values are present at once and are mended in the order of the body's members:
// memory_usage, the second disk, then timestamp. Each error text therefore shows which value was
// met first.
TEST(ReportBody, FirstFailingValueEndsTheEncoding) {
  NodeStatus s = workedExample();
  s.MemoryUsage = std::nan("");
  s.DiskInfos[1].UsedPercent = std::numeric_limits<double>::infinity();
  s.Timestamp.unixSeconds = kUnixYear10000;
  auto body = encodeReportBody(s);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), "json: unsupported value: NaN");

  s.MemoryUsage = 1;
  body = encodeReportBody(s);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), "json: unsupported value: +Inf");

  s.DiskInfos[1].UsedPercent = 1;
  body = encodeReportBody(s);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: "
            "year outside of range [0,9999]");

  s.Timestamp = Time{};
  // Minus 86400 seconds is an offset of 24 hours, one past the largest hour allowed. The timestamp
  // is valid again by now, so the error can only come from last_heartbeat.
  s.LastHeartbeat.offsetSeconds = -24 * 3600;
  body = encodeReportBody(s);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: "
            "timezone hour outside of range [0,23]");
}

// A second, independent reader: the body must be JSON that yields the same texts and numbers.
TEST(ReportBody, ReadsBackWithAJsonParser) {
  NodeStatus tricky;
  // Mixes characters JSON must escape, HTML characters, the line separator U+2028, one invalid
  // byte (FF) and valid multi-byte text.
  tricky.NodeID = "\"\\\t\x01<>&\xE2\x80\xA8\xFF Zürich \xF0\x9F\x98\x80";
  tricky.CPUUsage = 100.0 / 3;
  tricky.MemoryUsage = 5e-7;
  tricky.MemoryTotal = std::numeric_limits<std::uint64_t>::max();
  tricky.MemoryFree = 1;
  // Covers very large doubles and an empty path. Negative zero compares equal to zero, so its sign
  // is not checked below.
  tricky.DiskInfos = {{"/mnt/\"x\"", -0.0, 1, 2}, {"", 1e20, 3, 4}, {"\x7f", 2e21, 5, 6}};
  tricky.PrivateIP = "unknown";
  tricky.PublicIP = "<html>\r\n</html>";
  tricky.Height = "fetch error: \"bad\"";
  tricky.Timestamp = Time{kUnix2024_02_29_Noon, 1, -12600};

  NodeStatus oneDisk = workedExample();
  // A single disk gives an array with no separator, beside the two and three disks of the other
  // records.
  oneDisk.DiskInfos.resize(1);

  for (const NodeStatus& s : {workedExample(), tricky, oneDisk}) {
    const std::string body = encodeOk(s);
    boost::json::error_code ec;
    // With an error code the parser reports bad input instead of throwing, so the failure message
    // can include the body.
    const boost::json::value doc = boost::json::parse(body, ec);
    ASSERT_FALSE(ec) << ec.message() << " in " << body;
    const auto& o = doc.as_object();
    // The count catches an extra member; a missing one would also make at() throw.
    ASSERT_EQ(o.size(), 11u);
    // Invalid bytes came back as U+FFFD; everything else as it was.
    std::string nodeId = s.NodeID;
    // Replaces the first FF only, which is enough because no record here holds more than one.
    if (auto at = nodeId.find('\xFF'); at != std::string::npos)
      nodeId.replace(at, 1, "\xEF\xBF\xBD");
    EXPECT_EQ(o.at("node_id").as_string(), nodeId);
    EXPECT_EQ(o.at("cpu_usage").to_number<double>(), s.CPUUsage);
    EXPECT_EQ(o.at("memory_usage").to_number<double>(), s.MemoryUsage);
    EXPECT_EQ(o.at("memory_total").to_number<std::uint64_t>(), s.MemoryTotal);
    EXPECT_EQ(o.at("memory_free").to_number<std::uint64_t>(), s.MemoryFree);
    const auto& disks = o.at("disk_infos").as_array();
    ASSERT_EQ(disks.size(), s.DiskInfos.size());
    for (std::size_t k = 0; k < disks.size(); ++k) {
      const auto& d = disks[k].as_object();
      EXPECT_EQ(d.at("path").as_string(), s.DiskInfos[k].Path);
      // to_number converts from whichever kind the parser chose: a percentage written as 0 is read
      // as an integer, which as_double would reject.
      EXPECT_EQ(d.at("used_percent").to_number<double>(), s.DiskInfos[k].UsedPercent);
      EXPECT_EQ(d.at("total").to_number<std::uint64_t>(), s.DiskInfos[k].Total);
      EXPECT_EQ(d.at("free").to_number<std::uint64_t>(), s.DiskInfos[k].Free);
    }
    EXPECT_EQ(o.at("private_ip").as_string(), s.PrivateIP);
    EXPECT_EQ(o.at("public_ip").as_string(), s.PublicIP);
    EXPECT_EQ(o.at("height").as_string(), s.Height);
    // Only the type is checked, since the exact text of a timestamp is pinned by the byte-for-byte
    // test.
    EXPECT_TRUE(o.at("timestamp").is_string());
    EXPECT_EQ(o.at("last_heartbeat").as_string(), "0001-01-01T00:00:00Z");
  }
}

}  // namespace
}  // namespace nodeagent
