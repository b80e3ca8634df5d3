// The background sync loop: its back-off, the statuses it sends, which workspaces a tick pushes
// and pulls, the ticks cut short by an account change, the start-up recoveries, the waits on a
// fake clock and its end at shutdown while a pull stalls.
#include "sync_engine/sync_loop.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "pull_fixture.hpp"
#include "store/account_boundary.hpp"
#include "support/log_capture.hpp"
#include "support/wait_step_clock.hpp"
#include "sync/outbox.hpp"
#include "sync/session.hpp"
#include "sync_engine/live_registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::sync_engine {
namespace {

using test_pull::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SyncLoopBackoff, DoublesBelowTheCapAndOtherwiseGivesTheCap) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {4, 8}, {8, 16}, {16, 32}, {29, 58}, {30, 60}, {32, 60}, {60, 60}, {61, 60}, {kMax, 60},
  };
  for (const auto& [wait, next] : cases) EXPECT_EQ(next_delay(wait), next) << "after " << wait;
}

// Records every "sync-status" with the fake clock's time, and counts the media-slot calls.
class SyncLoopTest : public test_pull::PullTest {
 protected:
  struct Status {
    Json payload;
    MonoTime at;
  };

  SyncLoopTest() {
    {
      std::lock_guard lock(ws_client::reg::REG.mu);
      ws_client::reg::REG.orgs.clear();
    }
    status_window_ = app_.create_window(shell::WindowConfig{.label = "sync-status"});
    status_window_->listen("sync-status", [this](std::string_view, std::string_view payload) {
      std::lock_guard lock(status_mu_);
      statuses_.push_back({Json::parse(payload), clock().now_mono()});
    });
    save(seed());
  }
  ~SyncLoopTest() override {
    std::lock_guard lock(ws_client::reg::REG.mu);
    ws_client::reg::REG.orgs.clear();
  }

  std::vector<Status> statuses() {
    std::lock_guard lock(status_mu_);
    return statuses_;
  }
  std::vector<Json> status_payloads() {
    std::vector<Json> out;
    for (const Status& s : statuses()) out.push_back(s.payload);
    return out;
  }
  void clear_statuses() {
    std::lock_guard lock(status_mu_);
    statuses_.clear();
  }
  // A pulled workspace has a live entry, disconnected while no socket runs.
  static Json ok_status(const std::string& pulled = "w1") {
    return Json{{"state", "ok"}, {"detail", "synced"}, {"live", Json{{pulled, "disconnected"}}}};
  }

  static void enqueue(const std::string& ws, const std::string& project) {
    auto queued = sync::try_enqueue(ws, "project", project, "upsert",
                                    test_pull::project_row(project, ws), "Updated " + project);
    ASSERT_TRUE(queued && *queued) << (queued ? "not queued" : queued.error().message());
  }
  std::vector<std::string> pushed_workspaces() const {
    std::vector<std::string> out;
    for (const auto& p : server_.pushes()) out.push_back(p.workspace_id);
    return out;
  }
  std::vector<std::string> pulled_workspaces() const {
    std::vector<std::string> out;
    for (const auto& p : server_.pulls()) out.push_back(p.workspace_id);
    return out;
  }

  // A clean first tick: the initial publication of the seeded workspaces and the pull of the
  // active one, then the fake's records and the statuses start afresh.
  void first_tick(SyncLoop& loop, const std::string& active = "w1") {
    loop.tick();
    ASSERT_EQ(status_payloads(), std::vector<Json>{ok_status(active)});
    server_.reset();
    clear_statuses();
  }

  // A media slot that counts its calls per workspace and fails its drains when told.
  struct MediaCalls {
    std::mutex mu;
    std::vector<std::string> asked;
    std::vector<std::string> drained;
    bool fail = false;
  };
  std::shared_ptr<MediaCalls> install_media_slot(bool pending) {
    auto calls = std::make_shared<MediaCalls>();
    Slots s = slots();
    s.drain_media_uploads.has_pending_uploads = [calls, pending](std::string_view ws) {
      std::lock_guard lock(calls->mu);
      calls->asked.emplace_back(ws);
      return pending;
    };
    s.drain_media_uploads.drain_pending_uploads =
        [calls](const sync::SyncConfig&, std::string_view ws) -> std::expected<bool, AppError> {
      std::lock_guard lock(calls->mu);
      calls->drained.emplace_back(ws);
      if (calls->fail) return std::unexpected(AppError::network("media service down"));
      return true;
    };
    (void)set_slots(std::move(s));
    return calls;
  }

  std::shared_ptr<shell::Window> status_window_;
  std::mutex status_mu_;
  std::vector<Status> statuses_;
};

TEST_F(SyncLoopTest, FailingPushesBackOffWithoutAnErrorStatusAndACleanTickResets) {
  SyncLoop loop(account_boundary::generation());
  first_tick(loop);
  EXPECT_EQ(loop.delay_secs(), 4u);

  enqueue("w1", "p1");
  server_.fail_next(500, {}, 4);
  for (const std::uint64_t expected : {8u, 16u, 32u, 60u}) {
    loop.tick();
    EXPECT_EQ(loop.delay_secs(), expected);
  }
  EXPECT_TRUE(statuses().empty()) << "a failing push alone sends no status";
  // Every failing tick still pulled the active workspace.
  EXPECT_EQ(pulled_workspaces(), (std::vector<std::string>{"w1", "w1", "w1", "w1"}));

  loop.tick();
  EXPECT_EQ(loop.delay_secs(), 4u);
  EXPECT_EQ(status_payloads(), std::vector<Json>{ok_status()});
  ASSERT_EQ(server_.log("w1").size(), 1u);
  EXPECT_EQ(server_.log("w1")[0]["entity_id"], "p1");
}

TEST_F(SyncLoopTest, FailingMediaDrainBacksOffAndTheOutboxIsStillPushed) {
  SyncLoop loop(account_boundary::generation());
  first_tick(loop);
  const auto media = install_media_slot(true);
  media->fail = true;
  enqueue("w1", "p1");

  loop.tick();
  EXPECT_EQ(loop.delay_secs(), 8u);
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(media->drained, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(pushed_workspaces(), std::vector<std::string>{"w1"});
  EXPECT_EQ(pulled_workspaces(), std::vector<std::string>{"w1"});
}

TEST_F(SyncLoopTest, WithoutMediaWorkNothingIsDrained) {
  SyncLoop loop(account_boundary::generation());
  first_tick(loop);
  const auto media = install_media_slot(false);
  loop.tick();
  EXPECT_EQ(media->asked, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_TRUE(media->drained.empty());
  EXPECT_EQ(status_payloads(), std::vector<Json>{ok_status()});
}

TEST_F(SyncLoopTest, FailingInitialPublicationSendsErrorWithoutLiveAndSyncsNothingElse) {
  SyncLoop loop(account_boundary::generation());
  server_.fail_next(503, {}, 10);
  loop.tick();

  const std::vector<Json> sent = status_payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["state"], "error");
  EXPECT_TRUE(sent[0]["detail"].get<std::string>().starts_with("bootstrap: sync push HTTP 503"))
      << sent[0].dump();
  EXPECT_FALSE(sent[0].contains("live"));
  EXPECT_EQ(loop.delay_secs(), 8u);
  // The publication's own push of the first workspace, and nothing after it.
  EXPECT_EQ(pushed_workspaces(), std::vector<std::string>{"w1"});
  EXPECT_TRUE(server_.pulls().empty());
}

TEST_F(SyncLoopTest, PausedWorkspaceIsNeitherPushedNorPulledNorDrained) {
  // w2 first: the active workspace is the registry's first.
  types::Registry r = seed();
  std::swap(r.orgs[0], r.orgs[1]);
  save(r);
  SyncLoop loop(account_boundary::generation());
  first_tick(loop, "w2");
  {
    auto write = account_boundary::begin_current_write();
    ASSERT_TRUE(write);
    sync::pause_workspace_because("w2", "the server refused writes for this workspace");
  }
  const auto media = install_media_slot(true);
  enqueue("w1", "p1");
  enqueue("w2", "q1");

  loop.tick();
  EXPECT_EQ(pushed_workspaces(), std::vector<std::string>{"w1"});
  EXPECT_TRUE(server_.pulls().empty());
  EXPECT_EQ(media->asked, std::vector<std::string>{"w1"});
  EXPECT_EQ(media->drained, std::vector<std::string>{"w1"});
  EXPECT_EQ(status_payloads(), std::vector<Json>{ok_status("w2")});
}

TEST_F(SyncLoopTest, SafetyPullOnlyWhenTheLiveChannelIsNotKeepingUp) {
  auto fake = std::make_shared<FakeClock>(SystemTime(std::chrono::system_clock::now()));
  const auto previous = set_clock(fake);
  struct Restore {
    std::shared_ptr<Clock> clock;
    ~Restore() { set_clock(clock); }
  } restore{previous};

  SyncLoop loop(account_boundary::generation());
  first_tick(loop);
  ws_client::set_phase("w1", ws_client::LivePhase::Connected);
  ws_client::note_pull_progress("w1", true);
  clear_statuses();

  loop.tick();
  fake->advance(59s);
  loop.tick();
  EXPECT_TRUE(server_.pulls().empty()) << "caught up less than 60 s ago";
  EXPECT_EQ(status_payloads(),
            std::vector<Json>(2, Json{{"state", "ok"},
                                      {"detail", "synced"},
                                      {"live", Json{{"w1", "connected"}}}}));

  fake->advance(1s);
  loop.tick();
  EXPECT_EQ(pulled_workspaces(), std::vector<std::string>{"w1"}) << "60 s since the last pull";

  // That pull found w1 caught up: the next tick leaves it to the live channel again.
  loop.tick();
  EXPECT_EQ(server_.pulls().size(), 1u);

  // A page that brought changes (pulled here as the live channel would) leaves no caught-up
  // time: the next tick pulls. (The fake's sequence restarted with the reset after the first
  // tick: move it past the stored cursor.)
  server_.skip_sequence("w1", 100);
  server_.add_change("w1", Json{{"entity_type", "project"},
                                {"entity_id", "p9"},
                                {"payload", test_pull::project_row("p9")}});
  const auto pulled = pull_and_apply_with_reset(cfg(), client_, "w1", false);
  ASSERT_TRUE(pulled) << pulled.error().message();
  ASSERT_EQ(pulled->total, 1u);
  loop.tick();
  EXPECT_EQ(server_.pulls().size(), 3u);
}

TEST_F(SyncLoopTest, UnlistableRegistrySkipsThePushPhaseAndStillTriesThePull) {
  SyncLoop loop(account_boundary::generation());
  first_tick(loop);
  ASSERT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id = "w1"; }));
  enqueue("w1", "p1");
  // A folder where the registry file belongs: the registry can no longer be read.
  fs::remove(root() / "registry.json");
  for (const auto& entry : fs::directory_iterator(root()))
    if (entry.path().filename().string().starts_with("registry.json")) fs::remove(entry.path());
  fs::create_directory(root() / "registry.json");

  loop.tick();
  EXPECT_TRUE(server_.pushes().empty());
  // The pull of the active workspace ran; its own first read of the registry then failed.
  const std::vector<Json> sent = status_payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["state"], "error");
  EXPECT_TRUE(sent[0]["detail"].get<std::string>().starts_with("pull: io: ")) << sent[0].dump();
  EXPECT_EQ(sent[0]["live"], (Json{{"w1", "disconnected"}}));
  EXPECT_EQ(loop.delay_secs(), 8u);
}

TEST_F(SyncLoopTest, AccountSwitchDuringThePushPhaseEndsTheTickQuietly) {
  SyncLoop loop(account_boundary::generation());
  first_tick(loop);
  enqueue("w1", "p1");
  server_.fail_next(500);
  loop.tick();
  ASSERT_EQ(loop.delay_secs(), 8u);
  server_.reset();
  enqueue("w2", "q1");

  // The switch lands while the server answers the first workspace's push.
  const auto switched = std::make_shared<std::atomic<bool>>(false);
  server_.on_push([switched] {
    if (!switched->exchange(true)) (void)account_boundary::begin_transition();
  });
  loop.tick();
  server_.on_push(nullptr);

  EXPECT_TRUE(switched->load());
  EXPECT_EQ(pushed_workspaces(), std::vector<std::string>{"w1"});
  EXPECT_TRUE(server_.pulls().empty());
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(loop.delay_secs(), 8u);
}

TEST_F(SyncLoopTest, StartupRecoveriesAfterAnAccountSwitchSkipThePurgeWithItsWarning) {
  SyncLoop loop(account_boundary::generation());
  { auto transition = account_boundary::begin_transition(); }
  test::LogCapture log("zorv_lib::sync", spdlog::level::warn);
  loop.run_startup_recoveries();
  const std::string text = log.text();
  EXPECT_NE(text.find("pending project purge startup lease failed: "), std::string::npos) << text;
  EXPECT_EQ(text.find("pending project purge recovery failed"), std::string::npos) << text;
  EXPECT_NE(text.find("pending registry delete recovery failed at startup: "), std::string::npos)
      << text;
}

// The loop itself on a clock that moves only while something waits on it.
class SyncLoopRunTest : public SyncLoopTest {
 protected:
  // Waits (real time) until `n` statuses arrived.
  bool wait_for_statuses(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (statuses().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  static void expect_idle_every_4s(const std::vector<Status>& sent) {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].payload, (Json{{"state", "idle"},
                                      {"detail", "sync not configured"},
                                      {"live", Json::object()}}));
      if (i == 0) continue;
      const auto gap = sent[i].at - sent[i - 1].at;
      EXPECT_GE(gap, 4s);
      EXPECT_LT(gap, 6s);
    }
  }
};

TEST_F(SyncLoopRunTest, WithoutASessionEveryTickSaysIdleAndNothingReachesTheServer) {
  test::sign_out_of_sync();
  test::WaitStepClock clock_steps(1s);
  CancelSource stop;
  std::thread loop_thread([token = stop.token()] { SyncLoop(account_boundary::generation(), token).run(); });
  const bool arrived = wait_for_statuses(3);
  stop.cancel();
  loop_thread.join();
  ASSERT_TRUE(arrived);
  expect_idle_every_4s(statuses());
  EXPECT_TRUE(server_.http().requests().empty());
}

TEST_F(SyncLoopRunTest, SpawnStartsOneLoopOnTheRuntimeWhichEndsWithIt) {
  test::sign_out_of_sync();
  reset_spawn_for_testing();
  test::WaitStepClock clock_steps(1s);
  {
    runtime::Runtime rt(runtime::RuntimeOptions{2});
    shell::Application app(rt);
    spawn(app.handle());
    spawn(app.handle());
    ASSERT_TRUE(wait_for_statuses(3));
    rt.shutdown();
  }
  reset_spawn_for_testing();
  // Two loops would send their idle statuses in pairs at one instant.
  expect_idle_every_4s(statuses());
}

TEST_F(SyncLoopRunTest, ShutdownEndsTheLoopWhileThePullStalls) {
  server_.stall_pulls();
  test::WaitStepClock clock_steps(1s);
  CancelSource stop;
  std::thread loop_thread([token = stop.token()] { SyncLoop(account_boundary::generation(), token).run(); });
  const bool stalled = server_.wait_for_stalled_pulls(1, 20s);
  const auto asked = std::chrono::steady_clock::now();
  stop.cancel();
  loop_thread.join();
  const auto took = std::chrono::steady_clock::now() - asked;
  server_.release_pulls();
  ASSERT_TRUE(stalled);
  // Well inside the client's 20 s request time-out.
  EXPECT_LT(took, 5s);
  for (const Status& s : statuses()) EXPECT_NE(s.payload["state"], "error") << s.payload.dump();
}

}  // namespace
}  // namespace zorv::sync_engine
