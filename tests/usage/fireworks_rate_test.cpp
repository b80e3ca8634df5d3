// The Fireworks request limiter: token bucket and daily cap, on the fake clock.
#include "usage/fireworks_rate.hpp"

#include "usage_test_util.hpp"

namespace zorv::usage::fireworks_rate {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

class FireworksRateTest : public test::UsageTest {
 protected:
  void SetUp() override {
    UsageTest::SetUp();
    reset_for_testing();
  }
  void TearDown() override {
    reset_for_testing();
    UsageTest::TearDown();
  }
  // The wait of a refusal, or none when admitted.
  std::optional<std::uint64_t> check() {
    auto r = check_forced();
    if (r) return std::nullopt;
    const auto* limited = r.error().get<app_error::RateLimited>();
    EXPECT_TRUE(limited);
    return limited ? limited->retry_after_ms.value_or(0) : 0;
  }
};

TEST_F(FireworksRateTest, BurstOfSixty) {
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(check()) << i;
  EXPECT_EQ(check(), 334u);
  EXPECT_EQ(check(), 334u);  // a refusal takes nothing
  clock_->advance(333ms);
  EXPECT_EQ(check(), 1u);
  clock_->advance(1ms);
  EXPECT_FALSE(check());
}

TEST_F(FireworksRateTest, HalfTokenWait) {
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(check());
  clock_->advance(std::chrono::nanoseconds(166'666'667));  // half a token
  EXPECT_EQ(check(), 167u);
  clock_->advance(167ms);
  EXPECT_FALSE(check());
}

TEST_F(FireworksRateTest, IdleRefillStopsAtSixty) {
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(check());
  clock_->advance(10min);
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(check()) << i;
  EXPECT_TRUE(check());
}

TEST_F(FireworksRateTest, DailyCapUntilUtcMidnight) {
  set_now("2026-03-07T00:00:00Z");
  for (std::uint32_t i = 0; i < kDailyCap; ++i) {
    ASSERT_FALSE(check()) << i;
    if (i % 3 == 2) clock_->advance(1s);
  }
  clock_->advance(1h);  // the bucket is full again
  EXPECT_EQ(check(), kDailyCapWaitMs);
  EXPECT_EQ(check(), kDailyCapWaitMs);
  set_now("2026-03-08T00:00:00.001Z");
  EXPECT_FALSE(check());
}

}  // namespace
}  // namespace zorv::usage::fireworks_rate
