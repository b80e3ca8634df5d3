// The request plan: the planning call against a scripted model, and the reading of its reply.
#include "orchestrator/plan.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/client.hpp"
#include "llm/llm_test_util.hpp"
#include "orchestrator/design_model_context.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"

namespace zorv::orchestrator {
namespace {

using Json = nlohmann::json;
using test::FakeResponse;

// The path is built from this source file's own location, so the test doesn't depend on the
// working directory. A missing golden file yields an empty string instead of an error here.
std::string plan_golden() {
  const auto path =
      std::filesystem::path(__FILE__).parent_path() / "golden" / "plan_system_prompt.txt";
  // Binary mode keeps line endings as stored, since the prompt is compared byte for byte.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The defaults mirror what the reader fills in for a step without "model_hint": hint "auto",
// status "pending".
chat::PlanStep plan_step(std::uint32_t n, std::string action, std::string hint = "auto") {
  return chat::PlanStep{n, std::move(action), std::move(hint), "pending"};
}

// The length is asserted first, so an absent or re-saved golden file stops the test before the
// prompt itself is compared.
TEST(PlanReplyTest, SystemPromptMatchesTheGoldenFile) {
  const std::string golden = plan_golden();
  ASSERT_EQ(golden.size(), 572u);
  EXPECT_EQ(kPlanSystemPrompt, golden);
}

TEST(PlanReplyTest, Table) {
  // Expected when a reply yields no usable step, whether its JSON can't be read or it has no
  // "steps". The temperature is read independently: {"temperature": 2} gives 1.0 together with
  // these fallback steps.
  const std::vector<chat::PlanStep> fallback = {plan_step(1, "Respond to the user's request")};
  const struct {
    const char* label;
    std::string reply;
    std::optional<float> temperature;
    std::vector<chat::PlanStep> steps;
  } cases[] = {
      // The last "}" of the whole reply ends the text that is read.
      {"a closing brace in the prose after the object",
       "Sure! Here it is:\n{\"temperature\": 0.5, \"steps\": [{\"step\": 1, \"action\": \"Draft\", "
       "\"model_hint\": \"claude-opus\"}]}\nGood luck {not json}",
       std::nullopt,
       fallback},
      {"prose before and after", "Plan: {\"temperature\": 0.5, \"steps\": [{\"action\": \"Draft\", "
       "\"model_hint\": \"claude-opus\"}]} -- done",
       0.5F, {plan_step(1, "Draft", "claude-opus")}},
      {"low temperature clamped", "{\"temperature\": 0.05}", 0.1F, fallback},
      {"high temperature clamped", "{\"temperature\": 2}", 1.0F, fallback},
      {"huge temperature clamped", "{\"temperature\": 1e300}", 1.0F, fallback},
      {"temperature as text ignored", "{\"temperature\": \"0.5\"}", std::nullopt, fallback},
      {"three steps", "{\"steps\": [{\"action\": \"First\"}, {\"action\": \"\"}, "
       "{\"step\": 7, \"action\": \"Third\"}]}",
       std::nullopt, {plan_step(1, "First"), plan_step(7, "Third")}},
      {"empty hint kept", "{\"steps\": [{\"action\": \"Go\", \"model_hint\": \"\"}]}",
       std::nullopt, {plan_step(1, "Go", "")}},
      {"no braces", "I would just answer.", std::nullopt, fallback},
      {"braces the wrong way", "} then {", std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // In "three steps" the entry with an empty action is dropped and the last keeps its own number
    // 7, so the result is steps 1 and 7, not renumbered. An explicitly empty hint stays empty;
    // "auto" stands in for an absent one.
    const RequestPlan plan = read_plan_reply(c.reply);
    EXPECT_EQ(plan.temperature, c.temperature);
    EXPECT_EQ(plan.steps, c.steps);
  }
}

class PlanCallTest : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    llm::BaseTable bases = llm::default_bases();
    // The other providers keep their default addresses; OpenAI requests go to the fake server.
    bases[llm::Provider::OpenAI] = srv.url("/openai");
    llm::set_default_bases(bases);
    settings({{"ai_provider", "openai"}});
  }
  void TearDown() override {
    // The bases are shared state outside the fixture, so the override must be cleared or later
    // tests would still point at this test's server.
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }

  static FakeResponse reply_stream(const std::string& content) {
    FakeResponse r;
    r.content_type = "text/event-stream";
    // dump() escapes newlines inside the content, so a reply such as "Plan:\n{...}" still fits on
    // one "data:" line; a raw newline would split the event.
    const Json delta = {{"choices", Json::array({{{"delta", {{"content", content}}}}})}};
    r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
    return r;
  }

  std::vector<Json> ledger() const {
    std::vector<Json> out;
    std::istringstream in(zorv::test::slurp(root() / "model-calls.jsonl"));
    // One JSON object per line; a malformed line makes parse throw, which fails the test.
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  test::FakeHttpServer srv;
  Orchestrator orchestrator;
};

TEST_F(PlanCallTest, OneCallRecordedAsChatPlanning) {
  srv.push(reply_stream("Plan:\n{\"intent\": \"CHAT\", \"temperature\": 0.4, \"steps\": "
                        "[{\"step\": 1, \"action\": \"Answer\", \"model_hint\": \"gpt-5\"}]}"));
  // The empty context names no model, so the choice is left to routing.
  auto plan = orchestrator.plan("What should I post?", orchestrator::DesignModelContext{},
                                llm::Provider::OpenAI, "sk-test");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->temperature, 0.4F);
  EXPECT_EQ(plan->steps, std::vector<chat::PlanStep>{plan_step(1, "Answer", "gpt-5")});

  ASSERT_EQ(srv.requests().size(), 1u);
  const Json body = Json::parse(srv.requests()[0].body);
  EXPECT_EQ(body["model"], "gpt-5.6-luna");  // routed: a quick question, the fast lane
  // This is the planning call's own temperature, separate from the 0.4 that the reply proposes for
  // the plan. The tolerance absorbs float widening: 0.3F as a double is about 0.300000012.
  EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
  const Json& messages = body["messages"];
  ASSERT_EQ(messages.size(), 2u) << body.dump();
  EXPECT_EQ(messages[0]["content"], plan_golden());
  EXPECT_EQ(messages[1], (Json{{"role", "user"},
                               {"content", "User request: What should I post?\n\nProduce a plan."}}));

  const auto lines = ledger();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["context"]["purpose"], "chat_planning");
  EXPECT_EQ(lines[0]["outcome"], "completed");
  // The ledger keeps the "openai/" prefix that the request body's model lacks.
  EXPECT_EQ(lines[0]["context"]["selected_model"], "openai/gpt-5.6-luna");
}

TEST_F(PlanCallTest, TheContextsModelAndAFailedCall) {
  // A single error reply is queued and a single request expected below, so a 400 is not retried.
  srv.push(FakeResponse::text(400, "{\"error\":{\"message\":\"bad model\"}}"));
  const orchestrator::DesignModelContext chosen{"openai/gpt-5.6-sol"};
  auto plan = orchestrator.plan("hi", chosen, llm::Provider::OpenAI, "sk-test");
  // A failed call returns an error, unlike an unreadable reply, which still gives the fallback
  // plan.
  ASSERT_FALSE(plan);
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(Json::parse(srv.requests()[0].body)["model"], "gpt-5.6-sol");
  const auto lines = ledger();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["context"]["purpose"], "chat_planning");
  // The failed call is recorded too, with the model the context asked for.
  EXPECT_EQ(lines[0]["outcome"], "failed");
  EXPECT_EQ(lines[0]["context"]["requested_model"], "openai/gpt-5.6-sol");
}

}  // namespace
}  // namespace zorv::orchestrator
