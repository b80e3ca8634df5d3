// A manual sync pass beside the sync loop's pull of the same workspace: their pulls never reach
// the server at the same time.
#include "sync_engine/sync_now.hpp"

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "sync/outbox.hpp"
#include "sync_engine/live_supervisor.hpp"
#include "sync_engine/pull_fixture.hpp"
#include "sync_engine/sync_loop.hpp"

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

// A server of plain http on another address of this machine: a listener there on every address
// sees no request of the manual pass, the loop's tick or the live channel, so the token never
// travels in the clear; the queued change waits, and one warning says why.
TEST_F(PullTest, APlainHttpServerBeyondThisMachineGetsNothingWithTheToken) {
  const std::vector<std::string> own = test::own_non_loopback_addresses(AF_INET);
  if (own.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  test::CountingListener listener("0.0.0.0");
  test::SyncSignIn sign_in;
  sign_in.server_url = "http://" + own.front() + ":" + std::to_string(listener.port());
  test::sign_in_for_sync(sign_in);
  fresh_workspace();
  const std::string queued =
      sync::outbox_line(sync::OutboxChange{"w1", "planned_post", "e1", "upsert", Json{{"n", 1}},
                                           "u-sync", "Sync Tester", "Post 1"}) +
      "\n";
  test::spit(live(), queued);

  test::LogCapture log("zorv_lib::sync", spdlog::level::warn);
  const auto pass = sync_now(std::string("w1"), false);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message(), kSyncNotConfigured);
  SyncLoop loop(account_boundary::generation());
  loop.tick();
  bool socket_started = false;
  ws_client::reconcile([&](const std::string&) { return socket_started = true; });

  EXPECT_FALSE(socket_started);
  EXPECT_EQ(listener.received(), std::vector<std::string>{});
  EXPECT_EQ(test::slurp(live()), queued);
  const std::string text = log.text();
  const std::string warning = "sync stays offline: the server " + sign_in.server_url +
                              " takes no session token over plain http";
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << text;
  EXPECT_EQ(text.find(sign_in.token), std::string::npos) << text;
}

}  // namespace
}  // namespace zorv::sync_engine::test_pull
