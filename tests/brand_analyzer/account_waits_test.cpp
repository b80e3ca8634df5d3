// The account-bound work and pauses of a brand analysis (a generation moved before the call, a
// watch already past it, a transition during a pause or during the work, the work finishing as
// the generation moves, the work's own error), the completeness test of a deep-dive pass, and
// the progress events with their account check.

#include "brand_analyzer/account_waits.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brand_analyzer/brand_records.hpp"
#include "brand_analyzer/progress.hpp"
#include "core/clock_wait.hpp"
#include "store/account_boundary.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/temp_root.hpp"

namespace zorv::brand_analyzer {
namespace account_waits_test {

using namespace std::chrono_literals;

// Success becomes the empty string, so one EXPECT_EQ checks both outcome and text. An error whose
// own message is empty would therefore read as success.
std::string error_text(const std::expected<void, AppError>& r) { return r ? "" : r.error().message(); }

class AccountWaitsTest : public test::InstalledFakeClock, public test::TempRootTest {
 protected:
  // The table tests below call this again for each case, because a case moves the generation and
  // the next one needs the watch and the boundary to agree again.
  void SetUp() override {
    // Other tests may have set the generation without publishing it: with the watch made, one
    // transition makes it and the boundary agree again.
    (void)account_boundary::subscribe_generation();
    { auto transition = account_boundary::begin_transition(); }
    // Read only after the braces above have ended the transition, since the transition itself
    // moves the generation. A value read earlier would already be stale when a test asks with it.
    generation = account_boundary::generation();
  }
  // Some cases leave the boundary and the watch on different generations. One more transition
  // brings them together before the next test.
  void TearDown() override { auto transition = account_boundary::begin_transition(); }
  // A transition on another thread, once the calling thread waits on the clock.
  static std::future<void> transition_once_waiting() {
    // The launch policy forces a real thread; a deferred task would not run until get(), while the
    // caller is still stuck in its pause. Waiting for an active clock wait makes the transition
    // land during the pause and not before it. The caller keeps the future and calls get() on it,
    // which also joins the thread.
    return std::async(std::launch::async, [] {
      ASSERT_TRUE(test::eventually([] { return clock_waits_active() > 0; }));
      (void)account_boundary::begin_transition();
    });
  }
  std::uint64_t generation = 0;
};

TEST_F(AccountWaitsTest, AMovedGenerationOrAWatchPastItKeepsTheWorkFromStarting) {
  struct Case {
    const char* name;
    void (*move)(std::uint64_t generation);
    std::uint64_t (*asked)(std::uint64_t generation);
    std::string error;
  };
  // In the first case both the boundary and the watch have left the asked generation, and the
  // expected text is the boundary's refusal, so the boundary is asked first. In the second the
  // boundary is at g + 5 and admits the call, so only the watch, still at g, can stop it.
  const Case cases[] = {
      {"a transition before the call",
       [](std::uint64_t) { (void)account_boundary::begin_transition(); },
       [](std::uint64_t g) { return g; }, account_boundary::kRefusal},
      // The boundary admits the new generation while the watch still holds the old one.
      {"the watch holds another generation",
       [](std::uint64_t g) { account_boundary::set_generation_for_testing(g + 5, false); },
       [](std::uint64_t g) { return g + 5; }, std::string(kAccountChangedText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.move(generation);
    int ran = 0;
    const auto result = await_while_account_current(
        c.asked(generation), CancelToken::never(),
        [&](const CancelToken&) -> std::expected<int, AppError> { return ++ran; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(ran, 0);
    // The pause follows the same order of checks as the work. Nothing in this test advances the
    // fake clock, so the call returns because it is refused before the five seconds begin.
    EXPECT_EQ(error_text(wait_while_account_current(c.asked(generation), 5s)), c.error);
  }
}

TEST_F(AccountWaitsTest, ATransitionDuringAPauseEndsItAtOnce) {
  const MonoTime before = clock().now_mono();
  auto transition = transition_once_waiting();
  // Ten minutes of a clock that nobody advances: only the transition on the other thread can end
  // this pause.
  EXPECT_EQ(error_text(wait_while_account_current(generation, std::chrono::minutes(10))),
            kAccountChangedText);
  transition.get();
  EXPECT_EQ(clock().now_mono(), before) << "the pause ended without the clock moving";
}

TEST_F(AccountWaitsTest, APauseOfAnUnchangedAccountLastsItsClockTime) {
  auto waited = std::async(std::launch::async, [&] { return wait_while_account_current(generation, 2s); });
  // The pause has to be under way before the clock moves. If the clock advanced first, the pause
  // would start from the later time and the 2000 ms added below would not cover it.
  ASSERT_TRUE(test::eventually([] { return clock_waits_active() > 0; }));
  fake->advance(1999ms);
  clock_moved();
  // At 1999 of 2000 ms the pause must still hold. These 20 ms are real time, enough for a pause
  // that ended early to show itself; the last fake millisecond then releases it.
  EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
  fake->advance(1ms);
  clock_moved();
  EXPECT_EQ(error_text(waited.get()), "");
}

TEST_F(AccountWaitsTest, TheCommandsCancelEndsAPauseWithCancelled) {
  CancelSource command;
  auto cancel = std::async(std::launch::async, [&] {
    ASSERT_TRUE(test::eventually([] { return clock_waits_active() > 0; }));
    command.cancel();
  });
  // The caller's own cancel leaves as an exception, while an account change comes back as an error
  // value. Callers therefore tell the two apart without reading the message.
  EXPECT_THROW((void)wait_while_account_current(generation, std::chrono::minutes(10), command.token()),
               Cancelled);
  cancel.get();
}

TEST_F(AccountWaitsTest, ATransitionWhileTheWorkRunsCancelsItAndWinsOverItsValue) {
  CancelReason seen = CancelReason::None;
  auto transition = transition_once_waiting();
  const auto result = await_while_account_current(
      generation, CancelToken::never(), [&](const CancelToken& token) -> std::expected<int, AppError> {
        // The token passed in can never fire, so the cancel seen here comes from the account watch
        // through the token handed to the work. The work returns 42 regardless, and the result
        // must still be the account error, not that value.
        seen = token.wait_for(std::chrono::minutes(10));
        return 42;
      });
  transition.get();
  EXPECT_EQ(seen, CancelReason::Cancelled);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kAccountChangedText);
}

TEST_F(AccountWaitsTest, AfterTheWorkTheChangeComesFirstThenItsErrorThenTheBoundary) {
  struct Case {
    const char* name;
    std::function<std::expected<int, AppError>(std::uint64_t)> op;
    std::string error;  // "" for the value
  };
  // The cases fix a precedence. A change that the watch has seen beats a value and an error alike;
  // next comes the work's own error; the boundary's refusal comes last and replaces only a value.
  // The final two cases move the generation in the same way and differ just in what the work
  // returns, which separates the last two ranks.
  const Case cases[] = {
      {"a value, nothing changed", [](std::uint64_t) { return std::expected<int, AppError>(7); }, ""},
      {"its own error", [](std::uint64_t) {
         return std::expected<int, AppError>(std::unexpect, AppError::network("peer went away"));
       },
       "network: peer went away"},
      {"its own error after a transition",
       [](std::uint64_t) {
         (void)account_boundary::begin_transition();
         return std::expected<int, AppError>(std::unexpect, AppError::network("peer went away"));
       },
       std::string(kAccountChangedText)},
      // The generation moved on while its publication is not yet seen: only the boundary tells.
      {"a value just as the generation moves",
       [](std::uint64_t g) {
         account_boundary::set_generation_for_testing(g + 1);
         return std::expected<int, AppError>(7);
       },
       account_boundary::kRefusal},
      {"its own error just as the generation moves",
       [](std::uint64_t g) {
         account_boundary::set_generation_for_testing(g + 1);
         return std::expected<int, AppError>(std::unexpect, AppError::network("peer went away"));
       },
       "network: peer went away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refreshes the member generation, which both the call and the operation below use. Without it
    // the second and later cases could ask with a generation that an earlier case had left behind.
    SetUp();
    const auto result = await_while_account_current(
        generation, CancelToken::never(), [&](const CancelToken&) { return c.op(generation); });
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, 7);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
    // Checked after successes and failures alike: a write still counted here would mean that one
    // of the exits kept its hold on the account boundary.
    EXPECT_EQ(account_boundary::active_writes_for_testing(), 0U);
  }
}

TEST(DeepDivePassComplete, CountsDistinctNonBlankPairsAndEveryRequiredKind) {
  const std::array<std::string_view, 3> pass0 = {"lighting", "composition", "camera"};
  // Kinds repeat in threes and the index makes each text distinct, so n pairs count as n and any n
  // of at least 3 covers all three kinds.
  const auto with_kinds = [](std::size_t n) {
    std::vector<KindText> pairs;
    const char* kinds[] = {"lighting", "composition", "camera"};
    for (std::size_t i = 0; i < n; ++i)
      pairs.push_back({kinds[i % 3], "observation " + std::to_string(i)});
    return pairs;
  };
  std::vector<KindText> twenty = with_kinds(20);
  EXPECT_TRUE(deep_dive_pass_complete(twenty, 20, pass0));
  // Two that differ only in case and surrounding spaces count once.
  std::vector<KindText> near_twin = twenty;
  // Pair 19 was composition with "observation 19". Trimmed and lower-cased, its replacement equals
  // pair 0, so 20 entries hold 19 distinct pairs: too few for 20, enough for 19.
  near_twin[19] = {"  LIGHTING ", " Observation 0\n"};
  EXPECT_FALSE(deep_dive_pass_complete(near_twin, 20, pass0));
  EXPECT_TRUE(deep_dive_pass_complete(near_twin, 19, pass0));
  // Unicode case: "Ä" and "ä" are one.
  EXPECT_FALSE(deep_dive_pass_complete(std::vector<KindText>{{"camera", "Äpfel"}, {"camera", "äpfel"}}, 2, {}));

  std::vector<KindText> no_camera;
  // Forty distinct pairs are twice the minimum, so the failure below can come only from the absent
  // camera kind.
  for (int i = 0; i < 40; ++i) no_camera.push_back({i % 2 ? "lighting" : "composition", std::to_string(i)});
  EXPECT_FALSE(deep_dive_pass_complete(no_camera, 20, pass0)) << "every kind but one";
  EXPECT_TRUE(deep_dive_pass_complete(no_camera, 20, {})) << "an empty list asks only the count";

  std::vector<KindText> blanks = with_kinds(20);
  blanks.push_back({"  ", "text of no kind"});
  blanks.push_back({"camera", " \t "});
  // The list now has 22 entries, three of them with a blank side, which leaves 19. Lighting and
  // camera still occur in later pairs, so the count alone decides both results.
  blanks[0] = {"lighting", ""};
  EXPECT_FALSE(deep_dive_pass_complete(blanks, 20, pass0)) << "a blank side drops its pair";
  EXPECT_TRUE(deep_dive_pass_complete(blanks, 19, pass0));
  // The required kinds are compared as given.
  const std::array<std::string_view, 1> upper = {"Lighting"};
  // A minimum of 1 is easily met, so the refusal comes from the kind: "Lighting" does not match
  // the stored "lighting". Required kinds must be written in lower case to be found.
  EXPECT_FALSE(deep_dive_pass_complete(twenty, 1, upper));
}

TEST(DeepDivePassComplete, ThePassTableHoldsTheSixThresholds) {
  // An assertion that stops the test, because the lines below index up to entry 5.
  ASSERT_EQ(kDeepDivePasses.size(), 6U);
  EXPECT_EQ(kDeepDivePasses[0].label, "art direction & photography");
  EXPECT_EQ(kDeepDivePasses[0].minimum, 20U);
  for (std::size_t i = 1; i < kDeepDivePasses.size(); ++i) EXPECT_EQ(kDeepDivePasses[i].minimum, 15U);
  EXPECT_EQ(kDeepDivePasses[5].label, "creative rules");
  EXPECT_EQ(std::vector<std::string_view>(kDeepDivePasses[5].required_kinds.begin(),
                                          kDeepDivePasses[5].required_kinds.end()),
            (std::vector<std::string_view>{"do", "dont"}));
  EXPECT_EQ(kDeepDivePasses[2].required_kinds.size(), 4U);
  // Each prompt asks for the kinds its threshold requires.
  for (const DeepDivePass& pass : kDeepDivePasses) {
    SCOPED_TRACE(pass.label);
    // The search includes the quotation marks, so that "do" is not taken as found merely because
    // "dont" or a longer word contains it.
    for (std::string_view kind : pass.required_kinds)
      EXPECT_NE(pass.prompt.find("\"" + std::string(kind) + "\""), std::string_view::npos) << kind;
    EXPECT_NE(pass.prompt.find("Return ONLY a JSON array"), std::string_view::npos);
  }
}

// ---- progress events

struct Recorded {
  std::string event;
  std::string payload;
};

class BrandProgressTest : public AccountWaitsTest {
 protected:
  BrandEmitter recorder() {
    // The emitter holds a pointer to the fixture and must not outlive it. The payload is kept as
    // dumped text so that a test can compare key order and number format, not just values.
    return [this](std::string_view event, const nlohmann::json& payload) {
      std::lock_guard lock(mu);
      events.push_back({std::string(event), payload.dump()});
    };
  }
  std::mutex mu;
  std::vector<Recorded> events;
};

TEST_F(BrandProgressTest, TheEventCarriesItsFiveKeysSortedUnderAnAccountWrite) {
  std::size_t writes_during_emit = 0;
  const BrandEmitter record = recorder();
  const BrandEmitter counting = [&](std::string_view event, const nlohmann::json& payload) {
    // Sampled inside the emitter, the one moment when the write is expected to be open. The test
    // wants 1 here and 0 once the call has returned.
    writes_during_emit = account_boundary::active_writes_for_testing();
    record(event, payload);
  };
  ASSERT_TRUE(BrandAnalyzer::emit_progress(counting, "c-1", "compile", 0.25,
                                           "Compiling brand identity...", generation));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].event, "brand-progress");
  // The library's default object type orders its keys, which gives this fixed text. The progress
  // 0.25 is exact in binary and prints without a tail.
  EXPECT_EQ(events[0].payload,
            R"({"accountGeneration":)" + std::to_string(generation) +
                R"(,"clientId":"c-1","message":"Compiling brand identity...","phase":"compile","progress":0.25})");
  EXPECT_EQ(writes_during_emit, 1U);
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0U);

  // A failing window does not fail the step.
  const BrandEmitter throwing = [](std::string_view, const nlohmann::json&) {
    // The exception must stop inside emit_progress, which still reports success, and the account
    // write it opened must be released while the exception unwinds.
    throw std::runtime_error("window gone");
  };
  EXPECT_TRUE(BrandAnalyzer::emit_progress(throwing, "c-1", "done", 1.0, "Analysis complete", generation));
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0U);
}

TEST_F(BrandProgressTest, AfterTheAccountChangedNothingIsSent) {
  (void)account_boundary::begin_transition();
  // The generation was read before the transition, so the boundary refuses it and the emitter is
  // not called at all.
  const auto sent = BrandAnalyzer::emit_progress(recorder(), "c-1", "parse", 0.4,
                                                 "Parsing brand identity...", generation);
  EXPECT_EQ(error_text(sent), account_boundary::kRefusal);
  EXPECT_TRUE(events.empty());
}

}  // namespace account_waits_test
}  // namespace zorv::brand_analyzer
