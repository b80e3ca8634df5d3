// A fire's turn on the scripted model: the answer with its model and the "turn.completed" firing,
// a provider error with its lesson and "turn.failed" firing, and no key before any model call.

#include "cron/unattended_turn.hpp"

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/scheduled_turn.hpp"
#include "account/secret_store.hpp"
#include "agent/self_improve.hpp"
#include "core/clock.hpp"
#include "hooks/fire.hpp"
#include "llm/keys.hpp"
#include "llm/llm_test_util.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/turn_scripted.hpp"
#include "orchestrator/turn_test_util.hpp"
#include "store/account_boundary.hpp"
#include "support/file_bytes.hpp"

namespace zorv::cron::unattended_turn_test {
namespace {

using Json = nlohmann::json;
namespace tt = orchestrator::turn_test;

// Runs one cron fire's agent turn against a scripted model and checks the returned result, the
// text streamed to the fire's output and the hook firings. The fixture sets a provider and its
// key, then swaps in a recording clock, a random source and the model before the turn starts. A
// test scripts the model's answer, creates the recorder so that it is listening before the run,
// and passes this job to run_agent_turn through run(). The clock and the random source are
// process-wide, so they are put back before the base class tears down.
CronJob digest() {
  CronJob job;
  job.id = "a1b2c3d4";
  job.name = "Weekly digest";
  job.prompt = "Summarise the week";
  job.humanized = "every 1 hour";
  job.scope_id = "client:42";
  job.thread_id = "general";
  return job;
}

class FireTurnTest : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    settings({{"ai_provider", "openrouter"}});
    secret("openrouter_api_key", "sk-or-v1-test");
    previous_clock_ = set_clock(clock_);
    previous_random_ = set_random(std::make_shared<tt::ZeroRandom>());
    orch_->set_model_client(model_);
  }
  void TearDown() override {
    set_random(previous_random_);
    set_clock(previous_clock_);
    LlmTest::TearDown();
  }

  std::expected<FireTurn, AppError> run() {
    return run_agent_turn(*orch_, digest(), "fire-0000abcd", "[Cron runtime context]", output_, stop_);
  }
  // Keeps the firings that end a turn and drops the rest, so a test can demand exactly one end
  // whatever else was fired.
  std::vector<tt::Firing> ends(const tt::FiringRecorder& r) {
    std::vector<tt::Firing> out;
    for (const auto& f : r.firings())
      if (f.event == hooks::HookEvent::TurnCompleted || f.event == hooks::HookEvent::TurnFailed)
        out.push_back(f);
    return out;
  }
  // A missing lesson and an empty file look the same here.
  bool lesson_written() { return !test::slurp(agent::self_improve::path()).empty(); }

  // Declared before the model, which takes it in its initialiser.
  std::shared_ptr<tt::RecordingClock> clock_ = std::make_shared<tt::RecordingClock>();
  std::shared_ptr<tt::ScriptedModel> model_ = std::make_shared<tt::ScriptedModel>(clock_);
  std::shared_ptr<orchestrator::Orchestrator> orch_ = std::make_shared<orchestrator::Orchestrator>();
  std::shared_ptr<agent::FireOutput> output_ = std::make_shared<agent::FireOutput>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);

 private:
  std::shared_ptr<Clock> previous_clock_;
  std::shared_ptr<Random> previous_random_;
};

TEST_F(FireTurnTest, AnAnswerComesBackWithItsModelAndTheCompletedFiring) {
  tt::Step step = tt::reply("  The week was quiet.  ");
  // The streamed chunks feed the fire's output and the reply feeds the returned text. The spaces
  // at both ends show that neither is trimmed.
  step.chunks = {"  The week was quiet.  "};
  step.model = "openai/gpt-test";
  model_->script({step});
  tt::FiringRecorder recorder;
  const auto turn = run();
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_EQ(turn->text, "  The week was quiet.  ");
  EXPECT_EQ(turn->model, "openai/gpt-test");
  EXPECT_FALSE(turn->tool_outcomes);
  EXPECT_EQ(output_->text(), "  The week was quiet.  ");
  const auto seen = model_->seen();
  ASSERT_EQ(seen.size(), 1U);
  // The blank line and the preamble open the system prompt, so nothing may be put before them.
  EXPECT_TRUE(seen[0].system.starts_with("\n\n[Cron runtime context]")) << seen[0].system;
  const auto fired = ends(recorder);
  ASSERT_EQ(fired.size(), 1U);
  EXPECT_EQ(fired[0].event, hooks::HookEvent::TurnCompleted);
  // The turn key is "cron-" and the fire's id; the job's id travels separately in the payload.
  EXPECT_EQ(fired[0].turn_key, "cron-fire-0000abcd");
  EXPECT_EQ(fired[0].payload["model"], "openai/gpt-test");
  EXPECT_EQ(fired[0].payload["tokens_in"], 10);
  EXPECT_EQ(fired[0].payload["tokens_out"], 5);
  EXPECT_EQ(fired[0].payload["cron_job_id"], "a1b2c3d4");
  EXPECT_TRUE(fired[0].payload.contains("fallbacks_tried"));
}

TEST_F(FireTurnTest, AProviderErrorFailsWithALessonAndTheFailedFiring) {
  model_->script({tt::fails(AppError::client(400, "bad request from the provider"))});
  tt::FiringRecorder recorder;
  const auto turn = run();
  ASSERT_FALSE(turn);
  const std::string text = turn.error().message();
  const auto fired = ends(recorder);
  ASSERT_EQ(fired.size(), 1U);
  EXPECT_EQ(fired[0].event, hooks::HookEvent::TurnFailed);
  // The hook gets the same text as the caller, so the two reports of one failure can be matched.
  EXPECT_EQ(fired[0].payload["error"], text);
  EXPECT_TRUE(lesson_written());
}

TEST_F(FireTurnTest, WithoutAKeyNothingRuns) {
  // SetUp stored this key, so the test has to remove it to reach the refusal.
  ASSERT_TRUE(account::delete_secret("openrouter_api_key"));
  tt::FiringRecorder recorder;
  const auto turn = run();
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().message(), std::string(llm::kNoActiveKey));
  EXPECT_TRUE(model_->seen().empty());
  // The refusal comes before the turn begins, so there is not even a failed firing.
  EXPECT_TRUE(recorder.firings().empty());
  EXPECT_EQ(output_->text(), "");
}

}  // namespace
}  // namespace zorv::cron::unattended_turn_test
