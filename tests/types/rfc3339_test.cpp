/*
 * Parses a table of timestamps and compares each result with the expected Time, or with nullopt
 * where the text must be refused.
 */
#include "types/rfc3339.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nodeagent {
namespace {

// A Time holds UTC seconds since 1970, nanoseconds and the offset in seconds: 09:26:53+01:00 is
// 08:26:53 UTC with offset 3600, and .58979323 becomes 589793230. A tenth fraction digit is
// accepted without changing the nanoseconds.
TEST(ParseRfc3339, ReadsTheFormsTheAgentWritesAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<Time> time;
  } cases[] = {
      {"0001-01-01T00:00:00Z", Time{}},
      {"1970-01-01T00:00:00Z", Time{0, 0, 0}},
      {"2025-03-14T09:26:53.58979323+01:00", Time{1741940813, 589793230, 3600}},
      {"2024-02-29T23:59:59.000000001-03:30", Time{1709263799, 1, -12600}},
      {"2025-01-01T00:00:00.1234567891Z", Time{1735689600, 123456789, 0}},
      {"9999-12-31T23:59:59+23:59", Time{253402300799 - 86340, 0, 86340}},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-01T00:00:60Z", std::nullopt},
      {"2025-01-01T00:00:00", std::nullopt},
      {"2025-01-01t00:00:00z", std::nullopt},
      {"2025-01-01T00:00:00.Z", std::nullopt},
      {"2025-01-01T00:00:00+24:00", std::nullopt},
      {"2025-01-01T00:00:00+0100", std::nullopt},
      {"2025-01-01T00:00:00Z ", std::nullopt},
      {"25-01-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRfc3339(c.text), c.time) << c.text;
}

}  // namespace
}  // namespace nodeagent
