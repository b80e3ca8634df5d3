// Distillation and history ingest against a real OpenAI-compatible server (npm's
// @dwmkerr/mock-llm, tests/peers): one rule answers every chat call with one learned item; the
// other learns a palette from the exchange that names one, and nothing from the rest.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "memory/profile.hpp"
#include "memory/reconcile.hpp"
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

// Last match wins: a palette for the exchange that names one, an empty array for any other.
constexpr const char* kPaletteRules = R"yaml(streaming:
  chunkSize: 7
  chunkIntervalMs: 2
rules:
  - path: "/v1/chat/completions"
    method: POST
    match: "@"
    response:
      status: 200
      content: |
        {"id": "chatcmpl-1", "object": "chat.completion", "created": 1, "model": "m",
         "choices": [{"message": {"role": "assistant", "content": "[]"}, "finish_reason": "stop"}]}
  - path: "/v1/chat/completions"
    method: POST
    match: "contains(body.messages[-1].content, 'palette')"
    response:
      status: 200
      content: |
        {"id": "chatcmpl-2", "object": "chat.completion", "created": 1, "model": "m",
         "choices": [{"message": {"role": "assistant", "content": "[{\"kind\": \"palette\", \"text\": \"deep teal and warm sand\", \"importance\": 0.8}]"}, "finish_reason": "stop"}]}
)yaml";

class DistillPeerTest : public LearningFixture {
 protected:
  // The peer started on `rules`, and the settings that send the learning calls to it; none
  // (with a failure) when it cannot run.
  std::unique_ptr<zorv::test::MockLlm> start_peer(const char* rules) {
    const auto node = zorv::test::node_program();
    if (!node) return nullptr;
    const fs::path main = zorv::test::mock_llm_main();
    EXPECT_TRUE(fs::exists(main)) << main << " is missing: run scripts/setup";
    const fs::path folder = root() / "peer";
    fs::create_directories(folder);
    zorv::test::spit(folder / "mock-llm.yaml", rules);
    auto peer = std::make_unique<zorv::test::MockLlm>(*node, main, folder);
    EXPECT_TRUE(peer->ready()) << "mock-llm did not start:\n" << peer->output();
    if (!peer->ready()) return nullptr;
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"},
              {"provider_base_urls", {{"openai", peer->base()}}}});
    return peer;
  }
};

// A project chat that states the client's palette, ingested, replaces the palette the client's
// profile had learned before: the fact's value and its history change, and the summary says so.
TEST_F(DistillPeerTest, AHistoryThatNamesAPaletteUpdatesThePaletteFact) {
  if (!zorv::test::node_program()) GTEST_SKIP() << "node is not installed, so the mock-llm peer cannot run";
  const auto peer = start_peer(kPaletteRules);
  ASSERT_TRUE(peer);
  types::MemoryItem earlier;
  earlier.id = "m0";
  earlier.client_id = "c1";
  earlier.kind = "palette";
  earlier.text = "black and white";
  earlier.created_at = "2026-01-01T00:00:00Z";
  ASSERT_EQ(reconcile_profile("c1", {earlier}).value(), 1U);

  history({message("user", "Hello"), message("assistant", "Hi, what are we making?"),
           message("user", "For every campaign keep the palette to deep teal and warm sand."),
           message("assistant", "Understood: deep teal and warm sand from now on.")});
  const auto summary =
      engine.distill_history_for_account_generation(kMarkedKey, "c1", "p1", kLearnGeneration);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(*summary, (IngestSummary{2, 1, 1}));

  const auto profile = load_profile("c1");
  ASSERT_TRUE(profile) << profile.error().message();
  ASSERT_EQ(profile->facts.size(), 1U);
  const types::ProfileFact& palette = profile->facts[0];
  EXPECT_EQ(palette.key, "palette");
  EXPECT_EQ(palette.value, "deep teal and warm sand");
  EXPECT_EQ(palette.source, "auto");
  EXPECT_NE(palette.updated_at, earlier.created_at);
  ASSERT_EQ(palette.values.size(), 2U) << "the earlier value stays in the fact's history";
  EXPECT_EQ(palette.values[0].value, "black and white");
  EXPECT_EQ(palette.values[1].value, "deep teal and warm sand");
  EXPECT_EQ(feed_rows("c1"), std::vector<std::string>{"palette|deep teal and warm sand"});

  // The same history again learns the same value: nothing more to update.
  const auto again =
      engine.distill_history_for_account_generation(kMarkedKey, "c1", "p1", kLearnGeneration);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (IngestSummary{2, 1, 0}));
  EXPECT_EQ(load_profile("c1").value().facts.at(0).values.size(), 2U);
}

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
