#include "memory/engine.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/message.hpp"
#include "json/json.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "memory/profile.hpp"
#include "memory/feed.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/temp_root.hpp"

namespace zorv::memory {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kGeneration = 11;

// Answers each prompt from a script keyed by a word of the exchange; records what it was asked.
class FakeModel final : public LanguageModel {
 public:
  std::function<std::string(std::string_view prompt)> answer;
  std::vector<std::string> features;
  std::vector<std::string> prompts;
  std::string complete(std::string_view api_key, std::string_view feature,
                       std::string_view prompt) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(api_key, "key-1");
    features.emplace_back(feature);
    prompts.emplace_back(prompt);
    return answer(prompt);
  }

 private:
  std::mutex mu_;
};

chat::Message message(std::string role, std::string content) {
  chat::Message m;
  m.id = role + "-" + content;
  m.role = std::move(role);
  m.content = std::move(content);
  m.timestamp = "2026-01-01T00:00:00Z";
  return m;
}

class EngineTest : public test::TempRootTest {
 protected:
  EngineTest() {
    account_boundary::set_generation_for_testing(kGeneration);
    fs::create_directories(client_dir("c1").value());
    model_ = std::make_shared<FakeModel>();
    engine_ = std::make_unique<MemoryEngine>(model_);
  }

  void history(const std::vector<chat::Message>& messages) {
    const fs::path dir = root() / "projects" / "p1";
    fs::create_directories(dir);
    std::ofstream(dir / "chat-history.json") << json::to_pretty(messages);
  }

  IngestSummary distill(std::uint64_t generation = kGeneration) {
    return engine_->distill_history_for_account_generation("key-1", "c1", "p1", generation);
  }

  std::shared_ptr<FakeModel> model_;
  std::unique_ptr<MemoryEngine> engine_;
};

TEST_F(EngineTest, PairsExchangesAndAbsorbsItemsAndFactsOnce) {
  // Two exchanges: a user message directly followed by an assistant one. The lone user message,
  // the second assistant reply and the system notice pair with nothing.
  history({message("user", "brand"), message("assistant", "noted"), message("user", "lonely"),
           message("user", "tone"), message("assistant", "ok"), message("assistant", "extra"),
           message("system", "notice")});
  model_->answer = [](std::string_view prompt) -> std::string {
    if (prompt.find("User:\nbrand") != std::string_view::npos) {
      return "Here you go:\n```json\n{\"memories\": [{\"kind\": \"preference\", \"text\": "
             "\"Likes teal\"}], \"facts\": [{\"key\": \"palette\", \"value\": \"teal\"}]}\n```";
    }
    return R"({"memories": [{"text": "Formal tone"}, {"text": "  "}], "facts": []})";
  };

  const IngestSummary first = distill();
  EXPECT_EQ(first, (IngestSummary{2, 2, 1}));
  ASSERT_EQ(model_->features.size(), 2u);
  EXPECT_EQ(model_->features[0], kDistillFeature);
  EXPECT_NE(model_->prompts[0].find("client"), std::string::npos);

  const auto feed = read_memory_feed("c1");
  ASSERT_TRUE(feed);
  ASSERT_EQ(feed->size(), 2u);
  EXPECT_EQ((*feed)[0].text, "Likes teal");
  EXPECT_EQ((*feed)[0].kind, "preference");
  EXPECT_EQ((*feed)[0].client_id, "c1");
  EXPECT_EQ((*feed)[0].project_id, "p1");
  EXPECT_EQ((*feed)[1].kind, "fact");
  const auto profile = load_profile("c1");
  ASSERT_TRUE(profile);
  ASSERT_EQ(profile->facts.size(), 1u);
  EXPECT_EQ(profile->facts[0].key, "palette");
  EXPECT_EQ(profile->facts[0].value, "teal");

  // The same answers again add nothing: known texts and unchanged facts.
  EXPECT_EQ(distill(), (IngestSummary{2, 0, 0}));
  EXPECT_EQ(read_memory_feed("c1")->size(), 2u);
}

TEST_F(EngineTest, FailedOrUnreadableAnswerSkipsOnlyThatExchange) {
  history({message("user", "a"), message("assistant", "1"), message("user", "b"),
           message("assistant", "2"), message("user", "c"), message("assistant", "3")});
  model_->answer = [](std::string_view prompt) -> std::string {
    if (prompt.find("User:\na") != std::string_view::npos) throw AppError::network("timed out");
    if (prompt.find("User:\nb") != std::string_view::npos) return "no json here";
    return R"({"memories": [], "facts": [{"key": "k", "value": 3}]})";
  };
  EXPECT_EQ(distill(), (IngestSummary{3, 0, 1}));
}

TEST_F(EngineTest, PinnedFactKeepsItsValue) {
  types::ClientProfile profile;
  profile.facts.push_back(types::ProfileFact::create("palette", "red", "team", true, "t0"));
  profile.facts.push_back(types::ProfileFact::create("tone", "casual", "team", false, "t0"));
  ASSERT_TRUE(save_profile("c1", profile));
  history({message("user", "x"), message("assistant", "y")});
  model_->answer = [](std::string_view) -> std::string {
    return R"({"facts": [{"key": "palette", "value": "blue"}, {"key": "tone", "value": "formal"}]})";
  };
  EXPECT_EQ(distill(), (IngestSummary{1, 0, 1}));
  const auto after = load_profile("c1");
  EXPECT_EQ(after->facts[0].value, "red");
  EXPECT_EQ(after->facts[1].value, "formal");
  EXPECT_EQ(after->facts[1].values.size(), 2u);
}

TEST_F(EngineTest, TalentGetsTheTalentPrompt) {
  std::ofstream(client_dir("c1").value() / "talent.json") << "{}";
  history({message("user", "x"), message("assistant", "y")});
  model_->answer = [](std::string_view) -> std::string { return "{}"; };
  (void)distill();
  ASSERT_EQ(model_->prompts.size(), 1u);
  EXPECT_NE(model_->prompts[0].find("talent"), std::string::npos);
}

TEST_F(EngineTest, RefusalsEndTheDistillation) {
  history({message("user", "x"), message("assistant", "y")});
  model_->answer = [](std::string_view) -> std::string {
    return R"({"memories": [{"text": "kept"}]})";
  };
  try {
    (void)distill(kGeneration - 1);
    FAIL() << "a moved generation must end the distillation";
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), account_boundary::kRefusal);
  }
  EXPECT_TRUE(model_->prompts.empty()) << "nothing is asked once the history read is refused";

  // A deleted entity is not brought back by a late write.
  fs::remove_all(client_dir("c1").value());
  EXPECT_THROW((void)distill(), AppError);
  EXPECT_FALSE(fs::exists(client_dir("c1").value()));

  // A write waits for the entity's distillation lock; a transition between the model call and
  // the write refuses the write.
  fs::create_directories(client_dir("c1").value());
  model_->answer = [](std::string_view) -> std::string {
    account_boundary::set_generation_for_testing(kGeneration + 1);
    return R"({"memories": [{"text": "late"}]})";
  };
  EXPECT_THROW((void)distill(), AppError);
  EXPECT_TRUE(read_memory_feed("c1")->empty());
  EXPECT_FALSE(distill_lock("c1")->held());
}

TEST_F(EngineTest, WithoutAModelClientNothingIsAbsorbed) {
  history({message("user", "x"), message("assistant", "y")});
  MemoryEngine plain;
  EXPECT_EQ(plain.distill_history_for_account_generation("key-1", "c1", "p1", kGeneration),
            (IngestSummary{1, 0, 0}));
  EXPECT_THROW((void)plain.distill_history_for_account_generation("key-1", "../c1", "p1", kGeneration),
               AppError);
}

}  // namespace
}  // namespace zorv::memory
