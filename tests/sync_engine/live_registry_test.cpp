// The live registry: when the loop must still pull, the phase texts and their event, sent once
// per change and only while the socket task's generation holds.
#include "sync_engine/live_registry.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "support/temp_root.hpp"
#include "sync/config.hpp"

namespace zorv::ws_client {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Calls the registry's functions directly, with no socket, and checks both the stored entries and
// the status events that a window receives. The registry is shared by the whole process, so each
// test starts and ends with it empty. Time comes from a fake clock that moves only when a test
// advances it. Events reach the window through the application handed to sync::spawn, and the
// listener keeps their parsed payloads for comparison.
class LiveRegistryTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    clear_registry();
    previous_clock_ = set_clock(clock_);
    sync::reset_app_for_testing();
    window_ = app_.create_window(shell::WindowConfig{});
    // The listener is in place before sync gets the application, so no status event can slip by
    // unseen.
    window_->listen(std::string(kSyncStatusEvent),
                    [this](std::string_view, std::string_view payload) {
                      std::lock_guard lock(mutex_);
                      events_.push_back(Json::parse(payload));
                    });
    sync::spawn(app_.handle());
  }
  void TearDown() override {
    // Sync lets go of the application before the fixture destroys it.
    sync::reset_app_for_testing();
    set_clock(previous_clock_);
    clear_registry();
  }
  static void clear_registry() {
    std::lock_guard lock(reg::REG.mu);
    reg::REG.orgs.clear();
  }
  // Copies the entry out under the lock, so the result stays valid when the registry changes
  // afterwards; empty means there is no such entry.
  static std::optional<OrgEntry> entry(std::string_view id) {
    std::lock_guard lock(reg::REG.mu);
    const auto it = reg::REG.orgs.find(id);
    return it == reg::REG.orgs.end() ? std::nullopt : std::optional<OrgEntry>(it->second);
  }
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Builds the full expected event; between events only the map of workspaces to phases differs.
  static Json live_event(Json live) {
    return Json{{"state", "live"}, {"detail", "live connection state changed"}, {"live", live}};
  }

  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(*timefmt::parse_rfc3339("2026-05-06T07:08:09Z"));
  std::shared_ptr<Clock> previous_clock_;
  // Declared before the application that is built on it, so it is destroyed after it.
  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
  std::mutex mutex_;
  std::vector<Json> events_;
};

TEST_F(LiveRegistryTest, SafetyPullStopsOnlyForAConnectedWorkspaceCaughtUpUnderAMinuteAgo) {
  EXPECT_TRUE(should_safety_pull("w1")) << "no entry";
  // Being caught up is not enough: without a connection no change notice would arrive, so the loop
  // must go on pulling.
  note_pull_progress("w1", true);
  EXPECT_TRUE(should_safety_pull("w1")) << "caught up but not connected";
  set_phase("w1", LivePhase::Connected);
  EXPECT_FALSE(should_safety_pull("w1"));
  // The age counts in whole seconds: 59.999 s is still 59 and below the limit, and one more
  // millisecond makes it 60.
  clock_->advance(59s + 999ms);
  EXPECT_FALSE(should_safety_pull("w1")) << "59 whole seconds";
  clock_->advance(1ms);
  EXPECT_TRUE(should_safety_pull("w1")) << "the 60th second";

  // A pull under way has no complete pull; its end restarts the minute.
  note_pull_progress("w1", false);
  // Reporting an unfinished pull clears the last pull's time, so even a connected workspace needs
  // the safety pull until one completes.
  EXPECT_TRUE(should_safety_pull("w1"));
  note_pull_progress("w1", true);
  EXPECT_FALSE(should_safety_pull("w1"));
  // The pull is fresh here, so the phase alone decides.
  for (const LivePhase phase : {LivePhase::Connecting, LivePhase::Disconnected}) {
    set_phase("w1", phase);
    EXPECT_TRUE(should_safety_pull("w1")) << phase_text(phase);
  }
  EXPECT_TRUE(should_safety_pull("w2")) << "another workspace has its own entry";
}

TEST_F(LiveRegistryTest, PhaseChangesAreAnnouncedOnceWithEveryWorkspaceInByteOrder) {
  // A new entry counts as having been disconnected: nothing to announce, but it is listed.
  set_phase("b", LivePhase::Disconnected);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(live_snapshot(), (Json{{"b", "disconnected"}}));

  set_phase("b", LivePhase::Connecting);
  // The repeat changes nothing and must send nothing.
  set_phase("b", LivePhase::Connecting);
  // This sends no event itself, but "a" shows up as disconnected in the next one, because each
  // event lists every entry.
  note_pull_progress("a", true);  // an entry without a socket phase of its own
  set_phase("B", LivePhase::Connected);
  set_phase("\xc3\xa9", LivePhase::Connecting);
  const std::vector<Json> expected = {
      live_event({{"b", "connecting"}}),
      live_event({{"B", "connected"}, {"a", "disconnected"}, {"b", "connecting"}}),
      live_event({{"B", "connected"}, {"a", "disconnected"}, {"b", "connecting"},
                  {"\xc3\xa9", "connecting"}}),
  };
  // Five phase calls lead to three events: the first "b" call and the repeat are silent.
  EXPECT_EQ(events(), expected);
  std::vector<std::string> keys;
  // Kept in a variable because items() refers to the object it is called on, and a temporary would
  // be gone while the loop runs.
  const Json snapshot = live_snapshot();
  for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
  // Order is by byte value: "B" is 0x42, "a" 0x61, "b" 0x62, and the accented letter starts with
  // 0xC3.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

TEST_F(LiveRegistryTest, FinishClearsTheTaskAndAnnouncesOnlyUnderItsGeneration) {
  {
    std::lock_guard lock(reg::REG.mu);
    // Written straight into the registry, so no phase event is sent and the event list stays empty
    // for the checks below.
    reg::REG.orgs["w1"] = OrgEntry{clock_->now_mono(), true, LivePhase::Connected};
  }
  finish("w1", std::nullopt);
  EXPECT_EQ(entry("w1"), (OrgEntry{clock_->now_mono(), false, LivePhase::Disconnected}))
      << "the last pull is kept";
  EXPECT_TRUE(events().empty()) << "no generation, no event";

  // The workspace has no entry, yet the current generation lets the event go out. It reports w1's
  // drop, which the call without a generation had left unannounced.
  finish("w2", account_boundary::generation());
  EXPECT_FALSE(entry("w2").has_value()) << "finish creates no entry";
  EXPECT_EQ(events(), (std::vector<Json>{live_event({{"w1", "disconnected"}})}));

  // Taken before the transition begins, so from the next line on it no longer matches the current
  // generation.
  const std::uint64_t stale = account_boundary::generation();
  (void)account_boundary::begin_transition();
  {
    std::lock_guard lock(reg::REG.mu);
    // The first finish cleared the flag; it is set again so that the stale call has something to
    // clear.
    reg::REG.orgs["w1"].running = true;
  }
  finish("w1", stale);
  EXPECT_FALSE(entry("w1")->running) << "a stale generation still updates the registry";
  EXPECT_EQ(events().size(), 1u) << "but announces nothing";
}

}  // namespace
}  // namespace zorv::ws_client
