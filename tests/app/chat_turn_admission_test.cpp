// Chat turn admission (account generation, active organisation, account owner, the context's
// organisation), the cancellation registry behind cancel_chat_cmd, and the running-turn registry
// that account transitions stop and wait for.
#include "app/chat_turn_admission.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat_commands.hpp"
#include "app/org_fixture.hpp"
#include "chat/chat_request.hpp"
#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/identity.hpp"
#include "support/command_harness.hpp"

namespace zorv::app {
namespace {

using Opt = std::optional<std::string>;

// Calls begin_chat_turn, cancel_chat_cmd and register_chat_cancel directly and compares the answer
// with what is left behind in shared state. An admitted turn holds an open account write, so the
// admission table counts those writes before, during and after each row. The cancellation tests
// pair a guard's flag with a snapshot of the registry: a cancel either sets the flag of a
// registered turn or waits as a pending id for a later registration. The registry and the account
// generation outlive a single case, so cases put them back before the next one relies on them.
class ChatTurnAdmissionTest : public test::OrgFixture {};

// The reasons come from the constants of the code under test, while the prefix is spelled out
// here, so a change to the prefix or the status number fails the table.
const std::string kTurnWorkspaceRefusal = "request rejected (403): " + std::string(kChatWorkspaceChanged);
const std::string kTurnAccountRefusal = "request rejected (403): " + std::string(kChatAccountChanged);
const std::string kTurnContextRefusal = "request rejected (403): " + std::string(kChatContextElsewhere);

// The rows also fix which refusal wins. With o1 active and o2 expected, the workspace refusal
// comes back; with o1 on both sides and the project p2, the organisations agree and the context
// refusal is given instead.
TEST_F(ChatTurnAdmissionTest, RefusalsAndAdmissionsTable) {
  const struct {
    const char* label;
    Opt active;
    std::string workspace;
    Opt org;
    Opt user;
    Opt owner;  // the owner file's content; none: no file
    // Without a value the request carries no generation and the turn can still be admitted; the
    // write it gets is then stamped with the current one.
    std::optional<std::uint64_t> generation;
    std::string want;
  } cases[] = {
      {"home, no organisation anywhere", std::nullopt, "home", std::nullopt, {}, {}, {}, "ok"},
      {"home, one active but none expected", "o1", "home", std::nullopt, {}, {}, {}, kTurnWorkspaceRefusal},
      {"home in the active organisation", "o1", "home", "o1", {}, {}, kGeneration, "ok"},
      {"home, another organisation expected", "o1", "home", "o2", {}, {}, {}, kTurnWorkspaceRefusal},
      {"project without organisation, none active", std::nullopt, "p3", std::nullopt, {}, {}, {}, "ok"},
      {"project without organisation, o1 active", "o1", "p3", "o1", {}, {}, {}, kTurnContextRefusal},
      {"project of the organisation", "o1", "p1", "o1", {}, {}, {}, "ok"},
      {"project of another organisation", "o1", "p2", "o1", {}, {}, {}, kTurnContextRefusal},
      {"unknown project", "o1", "nope", "o1", {}, {}, {}, kTurnContextRefusal},
      {"client of the organisation", "o1", "client:c1", "o1", {}, {}, {}, "ok"},
      {"client of another organisation", "o1", "client:c2", "o1", {}, {}, {}, kTurnContextRefusal},
      {"owner id with spaces around it", "o1", "home", "o1", "  u1 ", "u1", {}, "ok"},
      {"owner id and no owner file", "o1", "home", "o1", "u1", std::nullopt, {}, kTurnAccountRefusal},
      {"another owner", "o1", "home", "o1", "u2", "u1", {}, kTurnAccountRefusal},
      {"blank user id skips the owner check", "o1", "home", "o1", "   ", std::nullopt, {}, "ok"},
      {"owner compared byte for byte", "o1", "home", "o1", "U1", "u1", {}, kTurnAccountRefusal},
      // The stale generation is refused before the organisations (which differ too) are read.
      {"stale generation", "o1", "p2", "o2", "u9", std::nullopt, kGeneration - 1,
       account_boundary::kRefusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    arrange_with_clients(c.active);
    // Set again for each row, as an owner left by the row before would change the outcome of the
    // account check. Rows with no owner pass the empty string.
    ASSERT_TRUE(identity::set_local_account_owner(c.owner.value_or("")));
    chat::ChatRequest request;
    request.workspace_id = c.workspace;
    request.org_id = c.org;
    request.account_user_id = c.user;
    request.account_generation = c.generation;
    const std::size_t before = account_boundary::active_writes_for_testing();
    auto write = begin_chat_turn(request);
    if (write) {
      EXPECT_EQ(account_boundary::active_writes_for_testing(), before + 1);
      EXPECT_EQ(write->generation(), kGeneration);
      EXPECT_EQ("ok", c.want);
      // The write lives until the end of the loop body, so without this release the count below
      // would still be one too high and the transition would meet a write held by its own thread.
      write->release();
    } else {
      EXPECT_EQ(write.error().message(), c.want);
    }
    EXPECT_EQ(account_boundary::active_writes_for_testing(), before);
    // No write was left open: a transition completes at once on this very thread.
    { const auto transition = account_boundary::begin_transition(); }
    // The transition moves the generation on; the next row builds its request and its expectations
    // from kGeneration.
    account_boundary::set_generation_for_testing(kGeneration);
  }
}

// Resets the registry on both sides of a test, so that neither ids left by earlier code nor those
// left here reach another test.
class ChatCancelTest : public test::OrgFixture {
 protected:
  void SetUp() override { reset_chat_cancellation_for_testing(); }
  void TearDown() override { reset_chat_cancellation_for_testing(); }

  // Starts false, so a true value seen right after registration can only come from a cancel that
  // was already pending.
  static ChatCancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }
  static ChatCancellationState state() { return chat_cancellation_snapshot_for_testing(); }
};

// The length limit applies after trimming: the last row is 516 bytes long with its spaces and
// still passes. No turn is registered, so an accepted id shows up as one pending entry.
TEST_F(ChatCancelTest, IdsRefusedOrAccepted) {
  const struct {
    const char* label;
    std::string id;
    bool accepted;
  } cases[] = {
      {"empty", "", false},
      {"only spaces", "   ", false},
      {"only white space of several kinds", " \t\n", false},
      {"512 bytes", std::string(512, 'a'), true},
      {"513 bytes", std::string(513, 'a'), false},
      {"512 bytes inside spaces", "  " + std::string(512, 'b') + "  ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reset_chat_cancellation_for_testing();
    EXPECT_EQ(cancel_chat_cmd(c.id), c.accepted);
    EXPECT_EQ(state().pending.size(), c.accepted ? 1u : 0u);
  }
}

TEST_F(ChatCancelTest, EarlyCancelStartsTheTurnCancelledAndLeavesPending) {
  EXPECT_TRUE(cancel_chat_cmd("x"));
  EXPECT_TRUE(cancel_chat_cmd("x"));
  EXPECT_EQ(state().pending.size(), 1u);
  EXPECT_EQ(state().pending_order.size(), 1u) << "a repeated early cancel is stored once";
  CancelGuard guard = register_chat_cancel("x", flag());
  EXPECT_TRUE(guard.flag()->load());
  EXPECT_TRUE(state().pending.empty());
  // The pending ids are held twice, as a lookup and as an order of arrival, and using one up has
  // to clear both.
  EXPECT_TRUE(state().pending_order.empty());
  guard.release();
  EXPECT_TRUE(state().active.empty());
  CancelGuard later = register_chat_cancel("x", flag());
  EXPECT_FALSE(later.flag()->load()) << "the early cancel was used up";
}

// The ids r0 to r256 make 257 cancels for 256 places, so r0 goes and r1 becomes the oldest. Each
// guard below is a temporary that ends with its statement.
TEST_F(ChatCancelTest, The257thEarlyCancelPushesOutTheFirst) {
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(cancel_chat_cmd("r" + std::to_string(i)));
  EXPECT_EQ(state().pending.size(), 256u);
  EXPECT_EQ(state().pending_order.size(), 256u);
  EXPECT_EQ(state().pending_order.front(), "r1");
  EXPECT_FALSE(register_chat_cancel("r0", flag()).flag()->load());
  EXPECT_TRUE(register_chat_cancel("r1", flag()).flag()->load());
  EXPECT_TRUE(register_chat_cancel("r256", flag()).flag()->load());
}

TEST_F(ChatCancelTest, AGenerationChangeDropsThePendingIds) {
  ASSERT_TRUE(cancel_chat_cmd("x"));
  { const auto transition = account_boundary::begin_transition(); }
  // The early cancel was made under the generation before the transition, so this turn must start
  // uncancelled although the id is the same.
  CancelGuard guard = register_chat_cancel("x", flag());
  EXPECT_FALSE(guard.flag()->load());
  EXPECT_EQ(state().generation, account_boundary::generation());
}

TEST_F(ChatCancelTest, TwoTurnsUnderOneIdReleasedInEitherOrder) {
  for (const bool earlier_ends_first : {true, false}) {
    SCOPED_TRACE(earlier_ends_first);
    reset_chat_cancellation_for_testing();
    // Held in optionals so that either guard can be ended first; plain locals would always end in
    // reverse order.
    std::optional<CancelGuard> earlier(register_chat_cancel("r", flag()));
    std::optional<CancelGuard> later(register_chat_cancel("r", flag()));
    // The later registration has taken over the id, so the cancel reaches that turn alone.
    EXPECT_TRUE(cancel_chat_cmd("r"));
    EXPECT_FALSE(earlier->flag()->load());
    EXPECT_TRUE(later->flag()->load());
    if (earlier_ends_first) {
      // Keeps the flag's pointer to show that the entry left after the earlier guard ends is the
      // later turn's own, not merely one under the same id.
      const ChatCancelFlag later_flag = later->flag();
      earlier.reset();
      ASSERT_EQ(state().active.count("r"), 1u) << "the later registration stays";
      EXPECT_EQ(state().active.at("r"), later_flag);
      later.reset();
    } else {
      later.reset();
      // The earlier turn does not get the id back, so its guard then ends with no entry to remove.
      EXPECT_EQ(state().active.count("r"), 0u);
      earlier.reset();
    }
    EXPECT_TRUE(state().active.empty());
  }
}

TEST_F(ChatCancelTest, SpacesAroundTheIdReachOnlyTheTurnRegisteredWithoutThem) {
  CancelGuard plain = register_chat_cancel("r-1", flag());
  CancelGuard spaced = register_chat_cancel(" r-2 ", flag());
  EXPECT_TRUE(cancel_chat_cmd("  r-1\t"));
  EXPECT_TRUE(plain.flag()->load());
  // The cancel is trimmed to "r-2", which matches no registered id, so it is accepted and stored
  // as an early cancel.
  EXPECT_TRUE(cancel_chat_cmd(" r-2 "));
  EXPECT_FALSE(spaced.flag()->load()) << "registered ids are never trimmed";
  EXPECT_EQ(state().pending.count("r-2"), 1u);
}

TEST_F(ChatCancelTest, AnswersThroughTheDispatcher) {
  test::CommandHarness h;
  register_chat_commands(h.dispatcher());
  CancelGuard guard = register_chat_cancel("r-9", flag());
  EXPECT_EQ(h.call("cancel_chat_cmd", {{"requestId", " r-9 "}}).text, "true");
  EXPECT_TRUE(guard.flag()->load());
  // A blank id is a successful call that answers false; a missing one, below, fails the call
  // itself.
  EXPECT_EQ(h.call("cancel_chat_cmd", {{"requestId", "  "}}).text, "false");
  EXPECT_FALSE(h.call("cancel_chat_cmd", nlohmann::json::object()).ok) << "requestId is required";
}

// The 4 threads with 150 rounds leave 600 different early ids that no turn registers, more than
// the pending list holds, so ids are pushed out while others register and release.
TEST_F(ChatCancelTest, RacingCancelsRegistrationsAndReleases) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::atomic<int> reached{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &reached] {
      for (int i = 0; i < kRounds; ++i) {
        // Thread and round make the id unique, as in "own-2-17". No other thread can replace this
        // registration, so its cancel must find it every time.
        const std::string own = "own-" + std::to_string(t) + "-" + std::to_string(i);
        {
          CancelGuard g = register_chat_cancel(own, std::make_shared<std::atomic<bool>>(false));
          if (cancel_chat_cmd(own) && g.flag()->load()) reached.fetch_add(1);
        }
        // Eight ids shared by all threads make registrations replace each other. Which turn a
        // cancel reaches then depends on timing, so the flag is not checked.
        const std::string shared = "shared-" + std::to_string(i % 8);
        {
          CancelGuard g = register_chat_cancel(shared, std::make_shared<std::atomic<bool>>(false));
          (void)cancel_chat_cmd(shared);
        }
        (void)cancel_chat_cmd("early-" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  // All guards have ended once the threads are joined, which the check for an empty active map
  // needs.
  for (auto& th : threads) th.join();
  const ChatCancellationState s = state();
  EXPECT_TRUE(s.active.empty()) << "every guard removed its own registration";
  EXPECT_LE(s.pending.size(), kMaxPendingCancels);
  EXPECT_EQ(s.pending.size(), s.pending_order.size());
  // Equal sizes alone would not show that both structures hold the same ids.
  for (const auto& id : s.pending_order) EXPECT_EQ(s.pending.count(id), 1u);
  EXPECT_EQ(reached.load(), kThreads * kRounds) << "a registered turn is always reached";
}

}  // namespace
}  // namespace zorv::app
