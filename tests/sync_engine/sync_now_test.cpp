// A manual sync pass beside the sync loop's pull of the same workspace: their pulls never reach
// the server at the same time.
#include "sync_engine/sync_now.hpp"

#include <chrono>
#include <thread>

#include "sync_engine/pull_fixture.hpp"

namespace zorv::sync_engine::test_pull {
namespace {

using namespace std::chrono_literals;

TEST_F(PullTest, ASyncNowPassAndALoopPullOfOneWorkspaceNeverOverlapAtTheServer) {
  save(seed());
  server_.stall_pulls();
  std::expected<SyncNowResult, AppError> pass = std::unexpected(AppError::config("not run"));
  std::expected<std::uint32_t, AppError> loop = std::unexpected(AppError::config("not run"));
  // The loop's pull starts once the pass is pulling: the pass's pushes before its pull are not
  // serialised with other pulls (a pull answered mid-push waits for the pending edits).
  std::thread manual([&] { pass = sync_now(std::string("w1"), false); });
  ASSERT_TRUE(server_.wait_for_stalled_pulls(1, 20s));
  std::thread background([&] { loop = pull_apply_emit(cfg(), client_, "w1"); });
  EXPECT_FALSE(server_.wait_for_stalled_pulls(2, 300ms)) << "the second pull reached the server";
  server_.release_pulls();
  manual.join();
  background.join();
  ASSERT_TRUE(pass) << pass.error().message();
  ASSERT_TRUE(loop) << loop.error().message();
  EXPECT_EQ(server_.pulls().size(), 2u);
  EXPECT_EQ(server_.max_pull_overlap(), 1);
}

}  // namespace
}  // namespace zorv::sync_engine::test_pull
