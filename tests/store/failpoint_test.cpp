// The crash harness itself: named points, step numbering and injected errors.
#include "store/failpoint.hpp"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "store/fsutil.hpp"
#include "store/fsutil_test_util.hpp"
#include "support/crash_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using test::slurp;

class FailPointTest : public test::TempRootTest {
 protected:
  fs::path a() const { return root() / "a.txt"; }
  fs::path b() const { return root() / "b.txt"; }
  // Two durable writes with a named point before each.
  void two_writes() const {
    for (const auto& p : {a(), b()}) {
      ZORV_FAIL_POINT("between");
      test::ok_or_throw(fsutil::write_atomic(p, "done"));
    }
  }
  void reset() const {
    fs::remove_all(a());
    fs::remove_all(b());
  }
};

TEST_F(FailPointTest, NamedPointStopsTheChildAtTheChosenHit) {
  test::CrashSweep sweep;
  sweep.setup = [&] { reset(); };
  sweep.operation = [&] { two_writes(); };
  std::vector<std::pair<bool, bool>> seen;  // a written, b written
  sweep.check = [&](const test::CrashPoint& at) {
    EXPECT_EQ(at.point, "between");
    seen.emplace_back(fs::exists(a()), fs::exists(b()));
  };
  EXPECT_TRUE(test::run_crash_at_point(sweep, "between", 1));
  EXPECT_TRUE(test::run_crash_at_point(sweep, "between", 2));
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{false, false}, {true, false}}));
}

TEST_F(FailPointTest, SweepVisitsEveryStepOnceAndEndsWithTheCompleteRun) {
  std::vector<std::uint64_t> steps;
  bool completed_seen = false;
  test::CrashSweep sweep;
  sweep.setup = [&] { reset(); };
  sweep.operation = [&] { two_writes(); };
  sweep.check = [&](const test::CrashPoint& at) {
    steps.push_back(at.step);
    if (at.completed) {
      completed_seen = true;
      EXPECT_EQ(slurp(b()), "done");
    } else if (fs::exists(b())) {
      // Only a crash before the last step (the folder flush) leaves both files.
      EXPECT_EQ(at.step, 10u);
    }
  };
  // Each write_atomic: create, write, flush, rename, folder flush.
  EXPECT_EQ(test::run_crash_sweep(sweep), 10u);
  EXPECT_TRUE(completed_seen);
  EXPECT_EQ(steps.size(), 11u);
  EXPECT_EQ(steps.front(), 1u);
}

TEST_F(FailPointTest, InjectedErrorFailsOnlyTheArmedStep) {
  failpoint::reset_steps();
  failpoint::arm_error_at_step(2, EIO);
  auto first = fsutil::write_atomic(a(), "x");  // step 2 is its write
  auto second = fsutil::write_atomic(b(), "y");
  failpoint::disarm();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().get<app_error::Io>()->os_code, EIO);
  EXPECT_TRUE(second.has_value());
  EXPECT_EQ(failpoint::steps_taken(), 3u + 5u);  // create, write, cleanup; then a full run
}

// A child that hangs is killed after the sweep's limit and fails the test, so one stuck run
// cannot stop the whole test run; a child's long report reaches the failure whole.
const test::CrashSweep& hanging_sweep() {
  static const test::CrashSweep sweep = [] {
    test::CrashSweep s;
    s.operation = [] {
      for (;;) ::pause();
    };
    s.child_limit = std::chrono::seconds(1);
    return s;
  }();
  return sweep;
}

const test::CrashSweep& long_report_sweep() {
  static const test::CrashSweep sweep = [] {
    test::CrashSweep s;
    s.operation = [] { throw std::runtime_error(std::string(5000, 'x') + "end of the report"); };
    return s;
  }();
  return sweep;
}

TEST(CrashHarnessChild, AHungChildIsKilledAndALongReportArrivesWhole) {
  EXPECT_NONFATAL_FAILURE((void)test::run_crash_sweep(hanging_sweep()),
                          "child still running after 1 s: killed");
  EXPECT_NONFATAL_FAILURE((void)test::run_crash_sweep(long_report_sweep()),
                          std::string(5000, 'x') + "end of the report");
}

}  // namespace
}  // namespace zorv
