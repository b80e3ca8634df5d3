// The verified end of a killed process group, with the probe's answers given through the seam
// and on the fake clock.

#include "backends/process_tree.hpp"

#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::backends {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTreeExit, TheProbesAnswerDecidesAndThePresentGroupFailsAtTheDeadline) {
  const auto fake = std::make_shared<FakeClock>(SystemTime{});
  const auto previous = set_clock(fake);
  struct Case {
    std::uint64_t pgid;
    std::vector<int> answers;  // the probe's answers in turn; the last one repeats
    std::string outcome;
  };
  const std::string unverified = "config: Could not verify managed process-tree termination: ";
  const std::vector<Case> cases = {
      {0, {ESRCH}, "config: Could not verify a managed process tree without its process-group id."},
      {static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + 1, {ESRCH},
       unverified + "process group id exceeds i32"},
      {4242, {0, EPERM, ESRCH}, "gone"},
      {4242, {EPERM}, "config: Managed process tree did not terminate before the account-safety "
                      "deadline."},
      {4242, {EINVAL}, unverified + os_error_text(EINVAL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    std::size_t asked = 0;
    set_process_group_probe_for_test([&](int) {
      return c.answers[std::min(asked++, c.answers.size() - 1)];
    });
    const auto done = wait_for_process_tree_exit_until(c.pgid, fake->now_mono() + 5s);
    EXPECT_EQ(done ? "gone" : std::string(done.error().kind()) + ": " + done.error().message(),
              c.outcome);
  }
  set_process_group_probe_for_test(nullptr);
  set_clock(previous);
}

}  // namespace
}  // namespace zorv::backends
