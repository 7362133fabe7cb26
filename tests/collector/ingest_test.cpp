// POST /api/report on the built collector: what an acknowledged report leaves in the store,
// and what a bad body gets.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "store/report_store.hpp"
#include "support/collector_process.hpp"
#include "support/sample_status.hpp"

namespace nodeagent::collector {
namespace {

using test::bodyOf;
using test::CollectorProcess;
using test::sampleStatus;
using test::TempDir;

// Posts reports to a running collector and then opens its database through a separate store
// handle, so the checks rest on what was really written and not only on the reply. The first test
// follows one good report into the store; the second sends damaged variants of one sample and
// expects a 400 with an exact text, an empty store and matching rejection counters.
TEST(CollectorIngest, AnAcknowledgedReportIsStoredWithTheBytesAsReceived) {
  TempDir dir;
  CollectorProcess collector(dir);
  // A newer agent's body: an unknown member, blanks between tokens.
  std::string body = bodyOf(sampleStatus("n1"));
  // Goes in right after the opening brace; the comma at its end keeps the JSON valid.
  body.insert(1, "\"agent_version\": \"9.9\" , ");
  const auto reply = collector.request("POST", "/api/report", body);
  EXPECT_EQ(reply.status, 200);

  // A handle of its own, as another process would read it.
  auto store = store::openStore(collector.db());
  ASSERT_TRUE(store) << store.error();
  auto reports = (*store)->reports("n1", 0, std::numeric_limits<store::Nanos>::max(), 10);
  ASSERT_TRUE(reports) << reports.error();
  ASSERT_EQ(reports->size(), 1u);
  // Both forms are checked: the raw bytes, unknown member included, and below them the fields
  // parsed from them.
  EXPECT_EQ((*reports)[0].body, body);
  EXPECT_EQ((*reports)[0].status.MemoryTotal, 8231661568u);
  EXPECT_EQ((*reports)[0].status.DiskInfos, sampleStatus("n1").DiskInfos);
}

TEST(CollectorIngest, BadBodiesGetFourHundredAndOneLineNamingTheMemberAndStoreNothing) {
  TempDir dir;
  CollectorProcess collector(dir);
  std::string good = bodyOf(sampleStatus("bad"));
  // Each call damages a fresh copy of the good body. A from that is not in the sample makes
  // replace throw, so a case cannot silently lose its defect.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string b = good;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {"{", "malformed JSON at byte 1: unexpected end of input, expected a string\n"},
      {replace("\"cpu_usage\":12.5,", ""), "missing member \"cpu_usage\"\n"},
      {replace("\"height\":\"100\"", "\"height\":null"),
       "wrong type for member \"height\": want a string, got null\n"},
      {replace("\"memory_free\":4785623040", "\"memory_free\":-1"),
       "wrong type for member \"memory_free\": want a non-negative integer, got a negative "
       "number\n"},
      {replace("\"timestamp\":\"2025-03-14T09:26:53.58979323+01:00\"",
               "\"timestamp\":\"yesterday\""),
       "wrong type for member \"timestamp\": want an RFC 3339 time, got \"yesterday\"\n"},
  };
  for (const Case& c : cases) {
    const auto reply = collector.request("POST", "/api/report", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, c.text);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  }
  auto store = store::openStore(collector.db());
  ASSERT_TRUE(store);
  auto latest = (*store)->latest();
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->empty());
  const auto metrics = collector.request("GET", "/metrics").body;
  // The null height, the negative memory_free and the unreadable timestamp make three; a new case
  // of this kind must raise the number.
  EXPECT_NE(metrics.find("nodeagent_collector_reports_rejected_total{reason=\"wrong_type\"} 3\n"),
            std::string::npos);
  EXPECT_NE(
      metrics.find("nodeagent_collector_reports_rejected_total{reason=\"missing_member\"} 1\n"),
      std::string::npos);
}

}  // namespace
}  // namespace nodeagent::collector
