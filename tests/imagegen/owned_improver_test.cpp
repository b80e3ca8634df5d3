// The owned-engine improvement step against a scripted provider: prepared credentials, the
// outcome per improver state and reply, the run's cancel token; and the improver's target model
// per engine id.

#include "imagegen/owned_improver.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/keys.hpp"
#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "support/fake_http.hpp"
#include "types/settings.hpp"

namespace zorv::imagegen {
namespace {

class OwnedImproverCallTest : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::DeepSeek] = srv.url("/deepseek");
    llm::set_default_bases(bases);
    settings({{"ai_provider", "deepseek"}});
    secret("deepseek_api_key", "sk-owned-improver-0123456789");
  }
  void TearDown() override {
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }
  static zorv::test::FakeResponse reply(const std::string& content) {
    zorv::test::FakeResponse r;
    r.content_type = "text/event-stream";
    const nlohmann::json delta = {
        {"choices", nlohmann::json::array({{{"delta", {{"content", content}}}}})}};
    r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
    return r;
  }

  zorv::test::FakeHttpServer srv;
};

TEST_F(OwnedImproverCallTest, PreparedCredentials) {
  types::Settings given;
  given.default_model = "openai/gpt-5";  // the given record's model, clamped for DeepSeek
  EXPECT_TRUE(std::holds_alternative<OwnedImprover::NotRequested>(
      prepare_owned_improver(given, false).state));
  const auto ready = prepare_owned_improver(given, true);
  const auto* r = std::get_if<OwnedImprover::Ready>(&ready.state);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, "sk-owned-improver-0123456789");
  EXPECT_EQ(r->model, "deepseek/deepseek-v4.1-flash");
  EXPECT_EQ(r->provider, llm::Provider::DeepSeek);

  settings({{"ai_provider", "mistral"}});  // no key for it
  const auto no_key = prepare_owned_improver(given, true);
  ASSERT_TRUE(std::holds_alternative<OwnedImprover::Unavailable>(no_key.state));
  EXPECT_EQ(std::get<OwnedImprover::Unavailable>(no_key.state).reason, llm::kNoActiveKey);
}

TEST_F(OwnedImproverCallTest, OutcomePerImproverAndReply) {
  const OwnedImprover ready{OwnedImprover::Ready{"sk-owned-improver-0123456789",
                                                 "deepseek/deepseek-v4.1-flash",
                                                 llm::Provider::DeepSeek}};
  const OwnedImprover unavailable{OwnedImprover::Unavailable{"io: settings unreadable"}};
  const OwnedImprover not_requested{OwnedImprover::NotRequested{}};
  struct Case {
    const char* name;
    std::string prompt;
    bool enabled;
    const OwnedImprover* improver;
    std::optional<std::string> reply;  // pushed to the fake provider
    ImproveStatus status;
    std::string final_prompt;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {"blank prompt", "   ", true, &ready, std::nullopt, ImproveStatus::Disabled, "   ", std::nullopt},
      {"disabled", "a red chair", false, &ready, std::nullopt, ImproveStatus::Disabled,
       "a red chair", std::nullopt},
      {"unavailable", "a red chair", true, &unavailable, std::nullopt, ImproveStatus::Fallback,
       "a red chair", "io: settings unreadable"},
      {"enabled but not prepared", "a red chair", true, &not_requested, std::nullopt,
       ImproveStatus::Fallback, "a red chair", std::string(kImproverNotPrepared)},
      {"reply with blank lines", "a red chair", true, &ready,
       "\n\n A red lacquered chair in soft window light. \n\n", ImproveStatus::Applied,
       "A red lacquered chair in soft window light.", std::nullopt},
      {"reply of white space", "a red chair", true, &ready, " \n ", ImproveStatus::Fallback,
       "a red chair", "stream interrupted: prompt improver returned an empty rewrite"},
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) srv.push(reply(*c.reply));
    const auto out = maybe_improve_owned("gpt-image-2", std::nullopt, std::nullopt, "IMAGE:IMAGE",
                                         c.prompt, *c.improver, c.enabled);
    calls += c.reply ? 1 : 0;
    EXPECT_EQ(srv.requests().size(), calls);
    EXPECT_EQ(out.final_prompt, c.final_prompt);
    EXPECT_EQ(out.raw_prompt, c.prompt);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.detail, c.detail);
    EXPECT_EQ(out.mode, "balanced");
    EXPECT_EQ(out.modality, "IMAGE:IMAGE");
    const bool attempted = c.status != ImproveStatus::Disabled;
    EXPECT_EQ(out.improver_id, attempted ? std::optional<std::string>("improver-t08") : std::nullopt);
    EXPECT_EQ(out.mapped_model,
              attempted ? std::optional<std::string>("gpt-image-2-i2i") : std::nullopt);
  }
  const auto body = nlohmann::json::parse(srv.requests().at(0).body);
  EXPECT_EQ(body["model"], "deepseek-v4.1-flash");
  EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
  EXPECT_EQ(body["messages"][1]["content"], "<user_prompt>\na red chair\n</user_prompt>");

  const auto json = to_json(maybe_improve_owned(std::nullopt, "bold", std::nullopt, "TEXT:IMAGE",
                                                "x", unavailable, true));
  EXPECT_EQ(json.dump(),
            R"({"final_prompt":"x","raw_prompt":"x","status":"fallback","improver_id":"improver-t02",)"
            R"("mapped_model":null,"mode":"balanced","modality":"TEXT:IMAGE",)"
            R"("detail":"io: settings unreadable"})");
}

TEST_F(OwnedImproverCallTest, RunCancelTokenEndsTheCall) {
  zorv::test::FakeResponse stalled = reply("never read");
  stalled.stall_before_headers = zorv::test::kForever;
  srv.push(stalled);
  const OwnedImprover ready{OwnedImprover::Ready{"sk-owned-improver-0123456789",
                                                 "deepseek/deepseek-v4.1-flash",
                                                 llm::Provider::DeepSeek}};
  CancelSource run;
  std::thread canceller([&] {
    if (srv.wait_for_requests(1, std::chrono::seconds(30))) run.cancel();
  });
  const auto out = maybe_improve_owned(std::nullopt, std::nullopt, std::nullopt, "TEXT:IMAGE",
                                       "a red chair", ready, true, run.token());
  canceller.join();
  srv.stop();
  EXPECT_EQ(out.status, ImproveStatus::Fallback);
  EXPECT_EQ(out.final_prompt, "a red chair");
  EXPECT_EQ(out.detail, "network: request cancelled");
}

TEST(OwnedImproverTest, ModelHintFromTheEngineIdElseTheCheckpoint) {
  struct Case {
    std::string engine;
    std::optional<std::string> checkpoint;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"openai:gpt-image-2", "/m/sdxl.safetensors", "gpt-image-2"},
      {"openai:", std::nullopt, ""},
      {"openrouter:google/gemini-3-pro-image-preview", std::nullopt, "google/gemini-3-pro-image-preview"},
      {"OpenAI:gpt-image-2", std::nullopt, std::nullopt},
      {"fal:fal-ai/flux-pro/v1.1", "/m/sdxl.v2.safetensors", "sdxl.v2"},
      {"comfy", "/m/juggernaut.safetensors/", "juggernaut"},
      {"comfy", "plain", "plain"},
      {"comfy", "/m/..", std::nullopt},
      {"comfy", "/", std::nullopt},
      {"comfy", "/m/bad\xff.ckpt", "bad\xEF\xBF\xBD"},
      {"comfy", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    types::Settings settings;
    settings.comfyui_checkpoint = c.checkpoint;
    EXPECT_EQ(improver_model_hint(settings, c.engine), c.want) << c.engine << " " << c.checkpoint.value_or("-");
  }
}

}  // namespace
}  // namespace zorv::imagegen
