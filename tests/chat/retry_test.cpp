// The retry ladder: classification, the steps it answers and the counters it moves, the wait
// ranges with a seeded random source, the shrink of working messages (which keeps tool calls
// with their results), and the two texts.
#include "chat/retry.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace zorv::retry {
namespace {

using app_error::RateLimited;

// Every byte the same: 0x00 draws r = 0, 0xff draws the largest r below 1.
class ConstantRandom final : public Random {
 public:
  explicit ConstantRandom(std::byte b) : b_(b) {}
  // Fills the whole span, however many bytes are asked for, so the draw does not depend on how the
  // random number is assembled.
  void fill(std::span<std::byte> out) override { std::memset(out.data(), int(b_), out.size()); }

 private:
  std::byte b_;
};

// Swaps the shared random source for a seeded one before each test and puts the old one back
// afterwards. Tests that draw waits need this fixture to be repeatable.
class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = set_random(std::make_shared<SeededRandom>(20260101)); }
  // gtest runs this even after a fatal assertion in the test body, so a source installed halfway
  // through a test does not leak into the next one.
  void TearDown() override { set_random(previous_); }
  std::shared_ptr<Random> previous_;
};

// A transient error, used where a test needs a plain retry.
AppError server() { return AppError(app_error::Server{502}); }
// A 400 whose text speaks of the context length, which the ladder answers with a shrink and not
// with a wait.
AppError overflow() { return AppError::client(400, "This model's maximum context length is 8k"); }

// Unwraps the wait of a plain retry. Another step is reported as a failure and gives 0, so the
// test can go on without touching a null pointer. A shrinking Retry fails the check too.
std::uint64_t retry_wait(const NextStep& step) {
  const Retry* r = std::get_if<Retry>(&step);
  if (r == nullptr) {
    ADD_FAILURE() << "not a Retry: index " << step.index();
    return 0;
  }
  EXPECT_FALSE(r->shrink);
  return r->wait_ms;
}

TEST(RetryClassify, ErrorClasses) {
  // Overflow depends on status and text together. The phrases match in any case and count for 400
  // and 413, but the same kind of text with 422 is Other, and so is a 400 that merely mentions a
  // token.
  struct Case {
    AppError error;
    ErrorClass expected;
  } cases[] = {
      {AppError(RateLimited{}), ErrorClass::Transient},
      {AppError(RateLimited{1000}), ErrorClass::Transient},
      {server(), ErrorClass::Transient},
      {AppError::network("connection reset"), ErrorClass::Transient},
      {AppError(app_error::Stream{"eof"}), ErrorClass::Transient},
      {AppError::client(413, "PROMPT IS TOO LONG for this model"), ErrorClass::ContextOverflow},
      {AppError::client(400, "Input tokens exceed the configured limit"),
       ErrorClass::ContextOverflow},
      {AppError::client(400, "please Reduce Your Request"), ErrorClass::ContextOverflow},
      {AppError::client(400, "too many tokens"), ErrorClass::ContextOverflow},
      {AppError::client(400, "token is invalid"), ErrorClass::Other},
      {AppError::client(400, "invalid tool schema"), ErrorClass::Other},
      {AppError::client(422, "context length exceeded"), ErrorClass::Other},
      {AppError::client(404, "no such model"), ErrorClass::Other},
      {AppError::client(401, "bad key"), ErrorClass::Other},
      {AppError(app_error::EmptyResponse{}), ErrorClass::Other},
      {AppError::config("broken"), ErrorClass::Other},
      {AppError::client(400, ""), ErrorClass::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify(c.error), c.expected) << c.error.message();
  }
}

TEST_F(RetryTest, TransientWaitsAndTheirLimitPerModel) {
  // The four values are max_attempts, attempt, transient_retries and shrinks, in that order.
  RetryLadder ladder{300, 1, 0, 0};
  std::uint64_t first = retry_wait(ladder.on_error(server()));
  // The base wait is 500 ms and the jitter adds less than a quarter of it: 500 + 124 = 624 at
  // most. Later retries start from 2000 and stay below 2500.
  EXPECT_GE(first, 500u);
  EXPECT_LE(first, 624u);
  // Starts at 1 because the call above has already used one retry, which brings the total to the
  // limit of 300.
  for (std::uint32_t i = 1; i < kMaxTransientRetries; ++i) {
    std::uint64_t w = retry_wait(ladder.on_error(AppError::network("reset")));
    ASSERT_GE(w, 2000u) << i;
    ASSERT_LE(w, 2499u) << i;
  }
  EXPECT_EQ(ladder.transient_retries, 300u);
  // With the allowance used up, the same error moves on to the next model and leaves the counter
  // where it is.
  EXPECT_EQ(ladder.on_error(server()), NextStep(NextModel{"upstream server error 502"}));
  EXPECT_EQ(ladder.transient_retries, 300u);
  EXPECT_EQ(ladder.max_attempts, 300u);
  // on_error does not advance attempt; counting the attempts is left to the caller.
  EXPECT_EQ(ladder.attempt, 1u);

  // The caller's reset on a model switch gives the next model its own allowance.
  ladder.transient_retries = 0;
  ladder.shrinks = 0;
  // The short first wait is back, which shows that its length follows transient_retries.
  std::uint64_t again = retry_wait(ladder.on_error(server()));
  EXPECT_GE(again, 500u);
  EXPECT_LE(again, 624u);
}

TEST_F(RetryTest, RateLimitsUseTheServersWait) {
  // The server's wait is capped at 30000 before the jitter is added, so 45000 gives at most 37499,
  // and UINT64_MAX cannot overflow. For 3 the jitter is below 0.75 and rounds down to nothing. A
  // given 0 means no wait, while a missing value falls back to the ladder's own 500.
  struct Case {
    std::optional<std::uint64_t> retry_after;
    std::uint64_t lo, hi;
  } cases[] = {
      {45000, 30000, 37499},
      {30000, 30000, 37499},
      {1000, 1000, 1249},
      {0, 0, 0},
      {3, 3, 3},
      {UINT64_MAX, 30000, 37499},
      {std::nullopt, 500, 624},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 50; ++i) {
      // A fresh ladder for each draw keeps the case without a server wait in the range of the
      // first retry.
      RetryLadder ladder{300, 1, 0, 0};
      std::uint64_t w = retry_wait(ladder.on_error(AppError(RateLimited{c.retry_after})));
      ASSERT_GE(w, c.lo) << c.retry_after.value_or(0);
      ASSERT_LE(w, c.hi) << c.retry_after.value_or(0);
    }
  }
}

TEST_F(RetryTest, ContextOverflowShrinksOncePerModel) {
  // Starts with five transient retries on the counter to show that a shrink neither uses nor
  // resets them.
  RetryLadder ladder{300, 1, 5, 0};
  EXPECT_EQ(ladder.on_error(overflow()),
            NextStep(Retry{"request rejected (400): This model's maximum context length is 8k",
                           0, true}));
  EXPECT_EQ(ladder.shrinks, 1u);
  EXPECT_EQ(ladder.transient_retries, 5u);
  // The second overflow finds shrinks at 1 and moves on, since the messages have already been cut
  // once for this model.
  EXPECT_TRUE(std::holds_alternative<NextModel>(ladder.on_error(overflow())));
}

TEST_F(RetryTest, OtherErrorsGiveUpOrMoveOn) {
  // Runs all four combinations of fresh and used-up counters, as these answers must not depend on
  // them. Attempt 10 of 300 keeps the overall budget out of play.
  for (std::uint32_t transient : {0u, 300u}) {
    for (std::uint32_t shrinks : {0u, 1u}) {
      RetryLadder ladder{300, 10, transient, shrinks};
      EXPECT_EQ(ladder.on_error(AppError(app_error::EmptyResponse{})), NextStep(GiveUp{}));
      EXPECT_EQ(ladder.on_error(AppError::config("bad")), NextStep(GiveUp{}));
      EXPECT_EQ(ladder.on_error(AppError::client(401, "no")), NextStep(GiveUp{}));
      EXPECT_EQ(ladder.on_error(AppError::client(400, "invalid tool schema")), NextStep(GiveUp{}));
      // 404 and 403 concern this model, so another one is tried, while 401 and the schema error
      // above end the turn.
      EXPECT_EQ(ladder.on_error(AppError::client(404, "gone")),
                NextStep(NextModel{"request rejected (404): gone"}));
      EXPECT_EQ(ladder.on_error(AppError::client(403, "")),
                NextStep(NextModel{"request rejected (403): "}));
      // None of the six errors counts as a retry or a shrink.
      EXPECT_EQ(ladder.transient_retries, transient);
      EXPECT_EQ(ladder.shrinks, shrinks);
    }
  }
}

TEST_F(RetryTest, StopAndBudget) {
  RetryLadder spent{300, 300, 0, 0};
  // The stop is recognised before the budget is looked at; otherwise this would be Exhausted, like
  // the errors below.
  EXPECT_EQ(spent.on_error(AppError(app_error::Stream{"stopped by user"})), NextStep(GiveUp{}));
  EXPECT_EQ(spent.on_error(server()), NextStep(Exhausted{}));
  EXPECT_EQ(spent.on_error(AppError::client(404, "x")), NextStep(Exhausted{}));
  // The budget comes before the error class: with attempts left, an empty response would give
  // GiveUp.
  EXPECT_EQ(spent.on_error(AppError(app_error::EmptyResponse{})), NextStep(Exhausted{}));
  EXPECT_EQ(all_models_failed_message(spent.attempt, server().message()),
            "All models failed after 300 attempts. Last error: upstream server error 502");

  RetryLadder fresh{300, 1, 0, 0};
  // The stop text is matched with its exact case. With a capital S it is an ordinary stream error
  // and is retried.
  EXPECT_TRUE(std::holds_alternative<Retry>(
      fresh.on_error(AppError(app_error::Stream{"Stopped by user"}))));
  EXPECT_EQ(fresh.transient_retries, 1u);
  // At attempt 0 of 0 the budget is already spent, so no first retry slips through.
  RetryLadder empty_budget{0, 0, 0, 0};
  EXPECT_EQ(empty_budget.on_error(server()), NextStep(Exhausted{}));
}

TEST_F(RetryTest, WaitRangesNeverOverflow) {
  // Any retry after the first has the same range up to UINT32_MAX, so a growing wait must be
  // capped without overflowing on the way.
  struct Case {
    std::uint32_t retry;
    std::uint64_t lo, hi;
  } cases[] = {{0, 500, 624}, {1, 2000, 2499}, {2, 2000, 2499}, {15, 2000, 2499},
               {16, 2000, 2499}, {1000, 2000, 2499}, {UINT32_MAX, 2000, 2499}};
  for (const Case& c : cases) {
    // Both start at the opposite extreme, so the first draw replaces them.
    std::uint64_t lo = UINT64_MAX, hi = 0;
    for (int i = 0; i < 2000; ++i) {
      std::uint64_t w = wait_with_jitter_ms(c.retry);
      lo = std::min(lo, w);
      hi = std::max(hi, w);
    }
    EXPECT_GE(lo, c.lo) << c.retry;
    EXPECT_LE(hi, c.hi) << c.retry;
    // 2000 uniform draws reach close to both ends.
    EXPECT_LT(lo, c.lo + (c.hi - c.lo) / 20) << c.retry;
    // The margin is a twentieth of the range: for retry 0 that is 124/20 = 6, so the smallest draw
    // must be below 506 and the largest above 618. This catches a jitter that is missing or too
    // narrow.
    EXPECT_GT(hi, c.hi - (c.hi - c.lo) / 20) << c.retry;
  }
  // Replaces the fixture's seeded source for the rest of this test; TearDown restores the original
  // one.
  set_random(std::make_shared<ConstantRandom>(std::byte{0x00}));
  EXPECT_EQ(wait_with_jitter_ms(0), 500u);
  set_random(std::make_shared<ConstantRandom>(std::byte{0xff}));
  // With r just below 1 the wait is 500 + 125r, just under 625, and is cut down to 624. In the
  // same way 2000 gives 2499, and the capped 30000 gives 37499.
  EXPECT_EQ(wait_with_jitter_ms(0), 624u);
  EXPECT_EQ(wait_with_jitter_ms(9), 2499u);
  RetryLadder ladder{300, 1, 0, 0};
  EXPECT_EQ(retry_wait(ladder.on_error(AppError(RateLimited{45000}))), 37499u);
}

TEST(RetryBudget, TaskRequestsGetTheLargerBudget) {
  // The command may follow white space and be in any case, but it must be the first word and end
  // there, so "/tasks" and "please /task" get 300. The escaped bytes are UTF-8 for the wide spaces
  // U+2003 and U+3000, which count as white space too.
  struct Case {
    const char* message;
    std::uint32_t budget;
  } cases[] = {
      {"/task build the deck", 600}, {"  \n/TASK", 600},     {"/Task\tgo", 600},
      {"\xE2\x80\x83/task", 600},    {"/task\xE3\x80\x80x", 600},
      {"/tasks now", 300},           {"please /task it", 300}, {"/tas", 300},
      {"", 300},                     {"task", 300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(turn_max_attempts(c.message), c.budget) << c.message;
  }
}

// ---- shrinking the working messages ----

nlohmann::json msg(const char* role) { return {{"role", role}, {"content", "x"}}; }
nlohmann::json tool_result(const char* id) {
  return {{"role", "tool"}, {"tool_call_id", id}, {"content", "ok"}};
}
// The null content matters to roles(), which marks list content as a result.
nlohmann::json assistant_call(const char* id) {
  return {{"role", "assistant"},
          {"content", nullptr},
          {"tool_calls", nlohmann::json::array({{{"id", id}, {"type", "function"}}})}};
}
// A result in the content-block style: a user message carrying tool_result blocks.
nlohmann::json block_result(const char* id) {
  return {{"role", "user"},
          {"content", nlohmann::json::array({{{"type", "tool_result"}, {"tool_use_id", id}}})}};
}

// Turns messages into short labels for comparison, with "+call" for tool calls and "+result" for
// list content. A missing role becomes "?", but a role that is not a string would make value()
// throw, so the lists passed in must not hold one.
std::vector<std::string> roles(const std::vector<nlohmann::json>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) {
    std::string r = m.value("role", "?");
    if (m.contains("tool_calls")) r += "+call";
    if (m.contains("content") && m["content"].is_array()) r += "+result";
    out.push_back(r);
  }
  return out;
}

TEST(ShrinkWorkingMessages, KeepsTheTailFromTheFirstUserMessage) {
  std::vector<nlohmann::json> ten = {msg("user"), msg("assistant"), msg("assistant"),
                                     msg("tool"), msg("tool"),      msg("user"),
                                     msg("assistant"), msg("user"), msg("assistant"),
                                     msg("user")};
  auto kept = shrink_working_messages(ten, 8);
  ASSERT_TRUE(kept.has_value());
  // The last 8 are indexes 2 to 9. The first user message among them is at 5, so five messages are
  // kept and the two tool results at 3 and 4, whose call is not in the list, fall away.
  EXPECT_EQ(*kept, std::vector<nlohmann::json>(ten.begin() + 5, ten.end()));
  EXPECT_EQ(ten.size(), 10u);  // the input is untouched

  // Exactly as many messages as the limit leave nothing to cut, which is reported as no result and
  // not as an unchanged copy. A limit of 0 does the same.
  std::vector<nlohmann::json> eight(ten.begin() + 2, ten.end());
  EXPECT_FALSE(shrink_working_messages(eight, 8).has_value());
  EXPECT_FALSE(shrink_working_messages(ten, 0).has_value());

  // No user message among the last 8 (a non-string role is not one): only the last message.
  std::vector<nlohmann::json> no_user(10, msg("assistant"));
  // Index 3 lies inside the window, so this odd role is really looked at. The last message has no
  // role at all and is still the one kept.
  no_user[3] = {{"role", 7}};
  no_user[9] = {{"content", "no role"}};
  auto last = shrink_working_messages(no_user, 8);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, std::vector<nlohmann::json>{no_user[9]});

  // Nine user messages in the other JSON type: the window begins at index 1, already a user
  // message, so all 8 stay.
  std::vector<nlohmann::ordered_json> ordered(9, nlohmann::ordered_json{{"role", "user"}});
  EXPECT_EQ(shrink_working_messages(ordered, 8)->size(), 8u);
}

TEST(ShrinkWorkingMessages, NeverSeparatesAToolResultFromItsCall) {
  // A tail starts at a plain user message if the window holds one, even when a call comes earlier,
  // as the last case shows. Without one it starts at a call whose results follow. In the first
  // case the window is indexes 2 to 6, and the block results at 2 and 4 are passed over in favour
  // of index 5. With results alone there is no valid start, so nothing is kept.
  struct Case {
    const char* what;
    std::vector<nlohmann::json> list;
    std::size_t keep;
    std::vector<std::string> expected;  // roles of the kept tail; empty: nothing
  } cases[] = {
      {"block results are not a user message to start from",
       {msg("user"), assistant_call("a"), block_result("a"), assistant_call("b"), block_result("b"),
        msg("user"), msg("assistant")},
       5,
       {"user", "assistant"}},
      {"a tail of results starts at their call",
       {msg("user"), msg("assistant"), assistant_call("a"), tool_result("a"), tool_result("a2")},
       3,
       {"assistant+call", "tool", "tool"}},
      {"block style, no user message in the window",
       {msg("user"), assistant_call("a"), block_result("a"), assistant_call("b"),
        block_result("b")},
       3,
       {"assistant+call", "user+result"}},
      {"only results in the window",
       {msg("user"), assistant_call("a"), tool_result("1"), tool_result("2"), tool_result("3")},
       3,
       {}},
      {"a plain user message after results still starts the tail",
       {msg("user"), assistant_call("a"), tool_result("a"), msg("user"), msg("assistant")},
       4,
       {"user", "assistant"}},
  };
  for (const Case& c : cases) {
    auto kept = shrink_working_messages(c.list, c.keep);
    // An empty list of roles stands for no result, so has_value() is checked and the loop moves on
    // before the dereference below.
    if (c.expected.empty()) {
      EXPECT_FALSE(kept.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(kept.has_value()) << c.what;
    EXPECT_EQ(roles(*kept), c.expected) << c.what;
  }
}

TEST(RecoverableToolError, AdviceUnlessTheTextForbidsIt) {
  const std::string advice =
      "\n\nThis is recoverable. Try a different argument, another tool, search_registry / "
      "list_skills / list_plugins / get_skill, or a smaller step. Think of a workaround. Do not "
      "stop.";
  // The advice goes after the original text, which stays intact. An empty error still gets it.
  EXPECT_EQ(recoverable_tool_error("Error: file not found"), "Error: file not found" + advice);
  EXPECT_EQ(recoverable_tool_error(""), advice);
  // Advice to look for a workaround would contradict these texts, so they must come back
  // unchanged. The mixed-case entries show that capitals do not matter, and a text that already
  // calls itself recoverable is not given the advice twice.
  const char* unchanged[] = {
      "write to board was blocked by the scope policy for worker 2",
      "Rate limited. DO NOT RETRY.",
      "This Is Recoverable: pick another frame",
      "the region is outside your claim",
      // a user's refusal
      "The user has not approved this install. Call propose_capability, ask them, and retry "
      "with approved=true only after they say yes.",
      "Running local commands has not been approved for this workspace.",
      "Local commands require a direct request from you to work on your computer. Nothing ran.",
      "Error calling \"fs_write\": the user denied the request",
      // security blocks
      "\"/home/u/.ssh/id_rsa\" is on Zorv's deny list (.ssh) — the deny list beats every granted "
      "folder",
      "That command was refused because it resolves to a path on Zorv's deny list. Nothing ran.",
      "that program lives inside Zorv's own app data",
  };
  for (const char* text : unchanged) {
    EXPECT_EQ(recoverable_tool_error(text), text);
  }
}

}  // namespace
}  // namespace zorv::retry
