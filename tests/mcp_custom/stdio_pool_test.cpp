// The stdio pool with the fake server: reuse and restart, the epoch during a request, a caller
// that stops waiting, eviction, the reaper, the prune, kill-all and a kill that fails.

#include "mcp_custom/stdio.hpp"

#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/process_tree.hpp"
#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "support/fake_stdio.hpp"
#include "types/mcp_config.hpp"

namespace zorv::mcp_custom::stdio {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kStaleText =
    "config: account changed while a pooled MCP request was in flight";

std::string error_text(const AppError& e) { return std::string(e.kind()) + ": " + e.message(); }

// An empty pool around every test; a fake clock for those that move time.
class StdioPool : public ::testing::Test {
 protected:
  // The pool is shared by the whole process, so a child left by an earlier test would turn an
  // expected restart into a reuse.
  void SetUp() override { ASSERT_TRUE(invalidate_and_kill_all("MCP configuration change")); }
  void TearDown() override {
    // The probe and the clock are put back before the final kill-all, which has to see real
    // process groups and real time to clean up.
    backends::set_process_group_probe_for_test(nullptr);
    if (fake_) set_clock(previous_);
    EXPECT_TRUE(invalidate_and_kill_all("MCP configuration change"));
  }
  // Call at most once in a test: a second call would overwrite previous_ with the first fake
  // clock, and TearDown would then restore that one.
  FakeClock& fake_clock() {
    fake_ = std::make_shared<FakeClock>(SystemTime{});
    previous_ = set_clock(fake_);
    return *fake_;
  }

  // "respawned: <tools>", "completed: <first text>" or the error.
  static std::string call(std::string_view server, const std::vector<std::string>& args,
                          std::string_view tool, Json arguments = Json::object(),
                          McpPoolEpoch epoch = reserve_pool_epoch(),
                          const CancelToken& cancel = CancelToken::never(),
                          const EnvPairs& env = {}) {
    // The epoch default is evaluated at each call, so calls are current unless a test passes an
    // epoch reserved earlier.
    auto answer = call_tool_at(server, "Fake server", test::fake_stdio_server(), args, env, epoch,
                               tool, types::FreeJson(std::move(arguments)), cancel);
    if (!answer) return error_text(answer.error());
    // The notice stands in place of an answer: the child was started, but the tool was not called.
    if (const auto* restart = std::get_if<mcp_client::McpRestartNotice>(&*answer))
      return "respawned: " + std::to_string(restart->tools.size()) + " tools";
    const auto& result = std::get<types::FreeJson>(*answer).value();
    const auto text = result.value(Json::json_pointer("/content/0/text"), Json());
    return "completed: " + (text.is_string() ? text.get<std::string>() : result.dump());
  }

  // Asks the child itself for its pid through the pool. The args must match those of the running
  // child; otherwise the call replaces it and gets a restart notice, which gives -1.
  static int pid_of(std::string_view server, const std::vector<std::string>& args = {}) {
    auto answer = call_tool_at(server, "Fake server", test::fake_stdio_server(), args, {},
                               reserve_pool_epoch(), "pid", types::FreeJson(Json::object()));
    if (!answer || !std::holds_alternative<types::FreeJson>(*answer)) return -1;
    return std::get<types::FreeJson>(*answer).value()["pid"];
  }

  // Looks in the map directly, because slot_for would create the very slot whose absence is being
  // tested.
  static bool has_slot(std::string_view key) {
    auto& p = pool();
    const std::lock_guard lock(p.mutex);
    return p.map.contains(key);
  }

  std::shared_ptr<FakeClock> fake_;
  std::shared_ptr<Clock> previous_;
};

TEST_F(StdioPool, AFirstCallRestartsAndListsTheNextReusesTheChildAndAChangeStartsANewOne) {
  // The pool starts empty, so this call starts the child and reports its four tools; the echo
  // itself is answered only by the next call.
  EXPECT_EQ(call("srv", {}, "echo", {{"message", "hi"}}), "respawned: 4 tools");
  EXPECT_EQ(call("srv", {}, "echo", {{"message", "hi"}}), "completed: Echo: hi");
  const int pid = pid_of("srv");
  EXPECT_EQ(pid_of("srv"), pid);
  auto tools =
      list_tools_at("srv", "Fake server", test::fake_stdio_server(), {}, {}, reserve_pool_epoch());
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->size(), 4u);
  // The listing used the pooled child and did not start one of its own.
  EXPECT_EQ(pid_of("srv"), pid);

  // Other arguments, another env value, or only another order of the pairs: a new child.
  const EnvPairs ab = {{"A", "1"}, {"B", "2"}};
  const EnvPairs ba = {{"B", "2"}, {"A", "1"}};
  // Each round changes the env of the child before it: none to A,B, then B,A, then A,B with B=3.
  // All three must restart.
  for (const auto& env : {ab, ba, EnvPairs{{"A", "1"}, {"B", "3"}}}) {
    EXPECT_EQ(call("srv", {}, "echo", {}, reserve_pool_epoch(), CancelToken::never(), env),
              "respawned: 4 tools");
  }
  // The first child had to end when the first changed env replaced it.
  EXPECT_FALSE(test::process_alive(pid));
  EXPECT_EQ(call("srv", {"--banner"}, "echo"), "respawned: 4 tools");
}

TEST_F(StdioPool, AnIsErrorResultFailsWithItsFirstThreeHundredCharacters) {
  EXPECT_EQ(call("srv", {"--is-error=400"}, "echo"), "respawned: 4 tools");
  // The whole string is compared, so exactly 300 characters of the tool's text may follow the
  // prefix.
  EXPECT_EQ(call("srv", {"--is-error=400"}, "echo"),
            "mcp_protocol: MCP protocol error: " + std::string(300, 'e'));
}

TEST_F(StdioPool, AnEpochAdvanceDuringACallEndsItAtOnceAndKillsTheGroup) {
  ASSERT_EQ(call("srv", {"--grandchild"}, "echo"), "respawned: 4 tools");
  // Asked for directly and not through pid_of, because the answer also holds the grandchild's pid.
  auto answer =
      call_tool_at("srv", "Fake server", test::fake_stdio_server(), {"--grandchild"}, {},
                   reserve_pool_epoch(), "pid", types::FreeJson(Json::object()));
  ASSERT_TRUE(answer);
  const Json pids = std::get<types::FreeJson>(*answer).value();
  // Reserved on this thread before the slow call starts, so it is older than the kill-all's
  // advance.
  const McpPoolEpoch epoch = reserve_pool_epoch();
  auto slow = std::async(std::launch::async, [&] {
    return call("srv", {"--grandchild"}, "slow", Json::object(), epoch);
  });
  // Lets the slow call get under way; an advance before that would only test the check made at the
  // start.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(invalidate_and_kill_all("account transition"));
  EXPECT_EQ(slow.get(), kStaleText);
  EXPECT_FALSE(test::process_alive(pids["pid"]));
  // The grandchild is not the pool's own child, so it ends only if the kill reaches the whole
  // group.
  EXPECT_FALSE(test::process_alive(pids["grandchild"]));
}

TEST_F(StdioPool, ACancelledCallLeavesTheChildAndItsLateReplyIsDroppedById) {
  ASSERT_EQ(call("srv", {}, "echo"), "respawned: 4 tools");
  const int pid = pid_of("srv");
  CancelSource stop;
  auto slow = std::async(std::launch::async, [&] {
    return call("srv", {}, "slow", Json::object(), reserve_pool_epoch(), stop.token());
  });
  std::this_thread::sleep_for(200ms);
  stop.cancel();
  EXPECT_THAT(slow.get(), ::testing::HasSubstr("cancelled"));
  // The slow call's request was already sent, so its reply may still come. The echo must skip it
  // and return its own text.
  EXPECT_EQ(call("srv", {}, "echo", {{"message", "after"}}), "completed: Echo: after");
  EXPECT_EQ(pid_of("srv"), pid);
}

TEST_F(StdioPool, ACallerThatStopsMidLineEndsTheSession) {
  ASSERT_EQ(call("srv", {"--deaf"}, "echo"), "respawned: 4 tools");
  // A deaf server cannot answer pid_of, so the id is taken from the session. A group id equals the
  // pid of the group's leader, so it can be checked as a process below.
  const auto entry = slot_for("srv");
  ASSERT_TRUE(entry->try_lock());
  const int pid = entry->session->pgid;
  entry->unlock();
  // The deaf server reads nothing more: a request larger than the pipe stays half written.
  CancelSource stop;
  auto big = std::async(std::launch::async, [&] {
    // 1 << 20 is 1,048,576 bytes, far more than the 64 KiB a Linux pipe holds by default, so the
    // write blocks with part of the line sent.
    return call("srv", {"--deaf"}, "echo", {{"message", std::string(1 << 20, 'm')}},
                reserve_pool_epoch(), stop.token());
  });
  std::this_thread::sleep_for(300ms);
  stop.cancel();
  EXPECT_THAT(big.get(), ::testing::HasSubstr("cancelled"));
  ASSERT_TRUE(entry->try_lock());
  // With half a line in the pipe, the next request would be glued onto it. Such a session cannot
  // be reused, unlike one whose request was sent whole before the cancel. The slot stays, but its
  // session is gone.
  EXPECT_FALSE(entry->session);
  entry->unlock();
  EXPECT_FALSE(test::process_alive(pid));
}

TEST_F(StdioPool, ACallNeverAnsweredEndsAfterThirtySecondsOfClockAndTheNextRestarts) {
  // Installed before the first call, so the time limit of the silent call is measured on this
  // clock.
  auto& clock = fake_clock();
  ASSERT_EQ(call("srv", {"--silent=call"}, "echo"), "respawned: 4 tools");
  auto silent =
      std::async(std::launch::async, [&] { return call("srv", {"--silent=call"}, "echo"); });
  test::advance_while_server_runs(clock, silent, "--silent=call");
  // The time-out names the server.
  EXPECT_EQ(silent.get(),
            "mcp_unreachable: MCP server unreachable: stdio MCP server \"Fake server\" (" +
                test::fake_stdio_server() + ") did not answer within 30s");
  // The same arguments restart the server, which shows that the time-out also ended the session.
  EXPECT_EQ(call("srv", {"--silent=call"}, "echo"), "respawned: 4 tools");
}

TEST_F(StdioPool, ANinthServerEvictsTheLeastRecentlyUsedIdleSlotOrGrowsThePool) {
  auto& clock = fake_clock();
  std::vector<std::shared_ptr<PoolEntry>> entries;
  // Eight slots fill the pool. slot_for creates a slot without starting a child, so no process is
  // involved here.
  for (int i = 0; i < 8; ++i) {
    entries.push_back(slot_for("s" + std::to_string(i)));
    clock.advance(1s);
  }
  // Sets the ages explicitly: s0 was used at 0 s, s1 at 1 s and so on up to s7, so s0 is the
  // oldest.
  for (int i = 0; i < 8; ++i) entries[i]->last_used = MonoTime{} + std::chrono::seconds(i);
  ASSERT_TRUE(entries[0]->try_lock());  // busy, and the oldest
  // The ninth slot needs room. s0 is oldest but locked, so s1, the oldest idle one, goes and the
  // pool stays at eight.
  slot_for("s8");
  EXPECT_TRUE(has_slot("s0"));
  EXPECT_FALSE(has_slot("s1"));
  EXPECT_TRUE(has_slot("s8"));

  std::vector<std::shared_ptr<PoolEntry>> busy;
  {
    auto& p = pool();
    const std::lock_guard lock(p.mutex);
    // Takes the locks of the seven other slots, so that all eight are busy. entries[0] is skipped
    // because this thread already holds it.
    for (auto& [key, entry] : p.map)
      if (entry != entries[0] && entry->try_lock()) busy.push_back(entry);
  }
  // With no idle slot to evict, a busy one must not be dropped, so the pool grows to nine. The
  // block above has already released the pool's mutex.
  slot_for("s9");
  EXPECT_EQ(pool().map.size(), 9u);
  entries[0]->unlock();
  for (auto& e : busy) e->unlock();
}

TEST_F(StdioPool, TheReaperEndsSessionsIdleForMoreThanTheLimitOnly) {
  auto& clock = fake_clock();
  ASSERT_EQ(call("srv", {}, "echo"), "respawned: 4 tools");
  const int pid = pid_of("srv");
  // The clock has stood still since the last use, so the idle time is now exactly kIdleLimit,
  // which still counts as within the limit.
  clock.advance(kIdleLimit);
  reap_idle(kIdleLimit);
  EXPECT_TRUE(has_slot("srv"));
  EXPECT_TRUE(test::process_alive(pid));
  // One nanosecond past the limit is enough for the reaper to drop the slot and end its process.
  clock.advance(1ns);
  reap_idle(kIdleLimit);
  EXPECT_FALSE(has_slot("srv"));
  EXPECT_FALSE(test::process_alive(pid));
}

TEST_F(StdioPool, ThePruneKeepsOnlyEnabledStdioServers) {
  auto server = [](std::string id, bool enabled, bool stdio) {
    types::McpServerConfig s;
    s.id = std::move(id);
    s.enabled = enabled;
    if (stdio) s.transport = types::McpTransport{types::McpTransport::Stdio{"x", {}, {}}};
    else s.transport = types::McpTransport{types::McpTransport::Http{"http://127.0.0.1/", {}}};
    return s;
  };
  // One slot for each case: enabled stdio, disabled, no longer configured, switched to HTTP, and a
  // transition key, which matches no configured id even though it ends in "keep".
  for (const char* key : {"keep", "off", "gone", "web", "__transition_stale_0_keep"}) slot_for(key);
  prune_stdio_sessions({server("keep", true, true), server("off", false, true),
                        server("web", true, false)});
  std::vector<std::string> left;
  for (const auto& [key, entry] : pool().map) left.push_back(key);
  EXPECT_EQ(left, std::vector<std::string>{"keep"});
}

TEST_F(StdioPool, ABusyEntryFailsKillAllAfterFiveSecondsAndEveryEntryComesBack) {
  fake_clock();
  const auto busy = slot_for("busy");
  slot_for("idle");
  // Neither slot has a session. The held lock alone makes "busy" count as the one process tree
  // that did not terminate.
  ASSERT_TRUE(busy->try_lock());
  const auto failed = invalidate_and_kill_all("MCP configuration change");
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()),
            "config: MCP configuration change stopped before credential mutation: 1 pooled MCP "
            "process tree(s) did not terminate within 5s");
  EXPECT_TRUE(has_slot("busy"));
  // "idle" could have been dropped, but a failed kill-all puts back all it took, so no entry is
  // lost from the pool.
  EXPECT_TRUE(has_slot("idle"));
  busy->unlock();
}

TEST_F(StdioPool, RestoredEntriesMoveToTransitionKeysWhenTheirKeyWasTakenAgain) {
  const auto old_a = std::make_shared<PoolEntry>();
  const auto older_a = std::make_shared<PoolEntry>();
  const auto current = slot_for("a");
  // "a" already belongs to current, which must keep its key, so old_a goes under
  // __transition_stale_0_a.
  restore_pool_slots({{"a", old_a}});
  // Number 0 is now taken for "a", so older_a gets number 1. "b" is free and comes back under its
  // own name.
  restore_pool_slots({{"a", older_a}, {"b", std::make_shared<PoolEntry>()}});
  EXPECT_EQ(pool().map.at("a"), current);
  EXPECT_EQ(pool().map.at("__transition_stale_0_a"), old_a);
  EXPECT_EQ(pool().map.at("__transition_stale_1_a"), older_a);
  EXPECT_TRUE(has_slot("b"));
}

TEST_F(StdioPool, KillAllAfterTheLargestEpochMovesToOne) {
  // The next advance wraps; kill-all must give 1 and not 0, because 0 marks a session whose kill
  // failed.
  epoch_signal().set_for_test(std::numeric_limits<McpPoolEpoch>::max());
  ASSERT_TRUE(invalidate_and_kill_all("account transition"));
  EXPECT_EQ(reserve_pool_epoch(), 1u);
}

TEST_F(StdioPool, AFailedKillKeepsTheSessionWithEpochZeroAndTheNextRequestTriesAgain) {
  fake_clock();
  ASSERT_EQ(call("srv", {}, "echo"), "respawned: 4 tools");
  const int pid = pid_of("srv");
  // Answers 0 for every group, as kill(pgid, 0) does for one that still exists, so the pool must
  // take the child to have survived its kill.
  backends::set_process_group_probe_for_test([](int) { return 0; });
  // The changed arguments require the old child to end first. As that seems to fail, the caller
  // gets the error and no second child is started beside it.
  EXPECT_EQ(call("srv", {"--banner"}, "echo"),
            "config: Managed process tree did not terminate before the account-safety deadline.");
  {
    const auto entry = slot_for("srv");
    ASSERT_TRUE(entry->try_lock());
    ASSERT_TRUE(entry->session);
    // The session is kept so that the process is not forgotten. Epoch 0 never equals a reserved
    // epoch, so it cannot be reused either.
    EXPECT_EQ(entry->session->epoch, 0u);
    entry->unlock();
  }
  backends::set_process_group_probe_for_test(nullptr);
  // These are the child's original arguments, so only the zero epoch forces the restart; with the
  // real probe back, the kill now succeeds.
  EXPECT_EQ(call("srv", {}, "echo"), "respawned: 4 tools");
  EXPECT_FALSE(test::process_alive(pid));
}

TEST_F(StdioPool, ASessionRestoredFromAnOlderEpochIsKilledByTheNextRequest) {
  ASSERT_EQ(call("srv", {}, "echo"), "respawned: 4 tools");
  const int pid = pid_of("srv");
  const auto busy = slot_for("srv");
  // Holding the slot makes the kill-all below fail, which puts the entry back with its child still
  // alive.
  ASSERT_TRUE(busy->try_lock());
  fake_clock();
  ASSERT_FALSE(invalidate_and_kill_all("MCP configuration change"));
  // Must be released before the next call, which needs this slot.
  busy->unlock();
  EXPECT_TRUE(test::process_alive(pid));
  // Arguments and env are unchanged, so the restart comes from the epoch alone: the failed
  // kill-all had still advanced it, leaving the restored session behind.
  EXPECT_EQ(call("srv", {}, "echo"), "respawned: 4 tools");
  EXPECT_FALSE(test::process_alive(pid));
}

}  // namespace
}  // namespace zorv::mcp_custom::stdio
