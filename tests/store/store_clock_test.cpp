#include "store/store_clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "store/store_test_support.hpp"

namespace nodeagent::store {
namespace {

using test::Engine;
using test::TestDatabase;

constexpr Nanos kSecond = kNanosPerSecond;

class StoreClockTest : public ::testing::TestWithParam<Engine> {};

// A host clock ten minutes ahead: against PostgreSQL the store's time is the server's, and
// the difference is told; SQLite's time is this host's, whatever it reads.
TEST_P(StoreClockTest, FollowsTheDatabasesClockWhereCollectorsShareIt) {
  TestDatabase db(GetParam());
  if (db.location().empty()) GTEST_SKIP() << test::postgresServer().unavailable;
  auto store = openStore(db.location());
  ASSERT_TRUE(store.ok()) << store.error();
  StoreClock clock([] { return systemClockNow() + 600 * kSecond; });
  EXPECT_EQ(clock.offset(), 0);
  ASSERT_TRUE(clock.measure(**store).ok());
  if (GetParam() == Engine::sqlite) {
    EXPECT_EQ(clock.offset(), 0);
    EXPECT_EQ(clock.disagreement(), "");
    return;
  }
  EXPECT_NEAR(static_cast<double>(clock.offset()) / 1e9, -600, 1);
  EXPECT_NEAR(static_cast<double>(clock.now() - systemClockNow()) / 1e9, 0, 1);
  EXPECT_EQ(clock.disagreement(), "this host's clock is 600.0 s ahead of the database's");

  StoreClock right;
  ASSERT_TRUE(right.measure(**store).ok());
  EXPECT_LT(std::abs(right.offset()), kClockAgreement);
  EXPECT_EQ(right.disagreement(), "");
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreClockTest,
                         ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const auto& info) { return test::engineName(info.param); });

}  // namespace
}  // namespace nodeagent::store
