/*
 * Scans short argument lists against a table of two flags and checks the values, the error text
 * and the usage text that come back.
 */
#include "types/flags.hpp"

#include <gtest/gtest.h>

#include <array>

namespace nodeagent {
namespace {

// Scanned values keep this order: the checks read "open" at index 0 as a number and "name" at
// index 1 as text.
constexpr std::array<FlagDefinition, 2> kFlags{{
    {"open", FlagKind::Bool, "", 0, "whether it is open"},
    {"name", FlagKind::Text, "", 0, "a `NAME`"},
}};

TEST(BoolFlags, StandAloneOrTakeAnExplicitValueAndNeverTheNextArgument) {
  const struct {
    std::vector<std::string> args;
    std::int64_t open;
    std::string name;
  } cases[] = {
      {{"p"}, 0, ""},
      {{"p", "-open"}, 1, ""},
      {{"p", "--open", "-name", "x"}, 1, "x"},
      {{"p", "-open", "rest"}, 1, ""},  // "rest" is not its value: the flags end there
      {{"p", "-open=false"}, 0, ""},
      {{"p", "-open=0", "-name=y"}, 0, "y"},
      {{"p", "-open=T"}, 1, ""},
  };
  for (const auto& c : cases) {
    const FlagScan scan = scanFlags(kFlags, c.args, "p");
    // A failed scan ends the test here, before its values are indexed.
    ASSERT_EQ(scan.kind, FlagScan::Kind::Values) << scan.output;
    EXPECT_EQ(scan.values[0].number, c.open) << c.args.size();
    EXPECT_EQ(scan.values[1].text, c.name);
  }
  const FlagScan bad = scanFlags(kFlags, {"p", "-open=maybe"}, "p");
  EXPECT_EQ(bad.kind, FlagScan::Kind::Error);
  // Compares the first line only, or the whole output when it has no newline.
  EXPECT_EQ(bad.output.substr(0, bad.output.find('\n')),
            "invalid boolean value \"maybe\" for -open: parse error");
  EXPECT_NE(flagUsage(kFlags, "p").find("  -open\n    \twhether it is open\n"), std::string::npos)
      << flagUsage(kFlags, "p");
}

}  // namespace
}  // namespace nodeagent
