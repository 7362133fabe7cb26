/*
 * Checks that a Result made from a value is ok, one made from an Error keeps its text, and a
 * default Result<void> means success.
 */
#include "types/result.hpp"

#include <gtest/gtest.h>

namespace nodeagent {
namespace {

TEST(Result, CarriesValueOrErrorText) {
  Result<int> good = 7;
  Result<int> bad = Error{"failed to post to server: refused"};
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "failed to post to server: refused");
  Result<void> done;
  Result<void> failed = Error{"x"};
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(failed.error(), "x");
}

}  // namespace
}  // namespace nodeagent
