// The guidance counter of a fresh process: the first call answers 0, the next 1 whatever its hook.
// The test binary has used the counter already, so the check runs in a child of this binary that
// runs only this test.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tasks/guidance.hpp"

namespace zorv::tasks {
namespace {

constexpr const char* kInChild = "ZORV_GUIDANCE_FRESH_PROCESS";

TEST(GuidanceNonce, FirstCallOfAProcessIsZero) {
  if (std::getenv(kInChild)) {
    auto [first, first_tool] = guidance_pair("summary", "x");
    EXPECT_EQ(first["tool_calls"][0]["id"], "zorv_guidance_summary_0");
    EXPECT_EQ(first_tool["tool_call_id"], "zorv_guidance_summary_0");
    EXPECT_EQ(guidance_pair("steer", "y").first["tool_calls"][0]["id"], "zorv_guidance_steer_1");
    EXPECT_EQ(guidance_nonce(), 2u);
    return;
  }
  const std::string filter = "--gtest_filter=GuidanceNonce.FirstCallOfAProcessIsZero";
  ::setenv(kInChild, "1", 1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/proc/self/exe", "guidance-child", filter.c_str(), "--gtest_brief=1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::unsetenv(kInChild);
  ASSERT_GE(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the fresh process's counter did not start at 0";
}

}  // namespace
}  // namespace zorv::tasks
