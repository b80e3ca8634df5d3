// One distillation and one history ingest against a real OpenAI-compatible server (npm's
// @dwmkerr/mock-llm, tests/peers), whose rule answers every chat call with one learned item.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/mock_llm.hpp"
#include "learning_fixture.hpp"

namespace zorv::memory {
namespace {

using namespace learnkit;
namespace fs = std::filesystem;

constexpr const char* kDistillRules = R"(streaming:
  chunkSize: 7
  chunkIntervalMs: 2
rules:
  - path: "/v1/chat/completions"
    method: POST
    match: "@"
    response:
      status: 200
      content: |
        {"id": "chatcmpl-1", "object": "chat.completion", "created": 1,
         "model": "{{jmes request body.model}}",
         "choices": [{"message": {"role": "assistant", "content": "[{\"kind\": \"Lighting\", \"text\": \"soft top-front key\"}]"}, "finish_reason": "stop"}]}
)";

class DistillPeerTest : public LearningFixture {};

TEST_F(DistillPeerTest, ATurnAndAHistoryLearnThroughARealServer) {
  const auto node = zorv::test::node_program();
  if (!node) GTEST_SKIP() << "node is not installed, so the mock-llm peer cannot run";
  const fs::path main = zorv::test::mock_llm_main();
  ASSERT_TRUE(fs::exists(main)) << main << " is missing: run scripts/setup";
  const fs::path folder = root() / "peer";
  fs::create_directories(folder);
  zorv::test::spit(folder / "mock-llm.yaml", kDistillRules);
  zorv::test::MockLlm peer(*node, main, folder);
  ASSERT_TRUE(peer.ready()) << "mock-llm did not start:\n" << peer.output();
  settings({{"ai_provider", "openai"}, {"active_org_id", "o1"},
            {"provider_base_urls", {{"openai", peer.base()}}}});

  const auto items = engine.distill_turn_with_context(context(), kMarkedKey, "c1", "", "Soft light?",
                                                      "Soft top-front key it is.", false);
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(feed_rows("c1"), std::vector<std::string>{"lighting|soft top-front key"});

  history({message("user", "a"), message("assistant", "1"), message("user", "b"),
           message("assistant", "2")});
  const auto summary = engine.distill_history_for_account_generation(kMarkedKey, "c1", "p1", kLearnGeneration);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(*summary, (IngestSummary{2, 2, 0}));
  EXPECT_EQ(feed_rows("c1").size(), 3U) << "equal texts are appended again";
  std::vector<std::string> outcomes;
  for (const auto& row : model_call_rows()) outcomes.push_back(row["outcome"]);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"completed", "completed", "completed"}));
}

}  // namespace
}  // namespace zorv::memory
