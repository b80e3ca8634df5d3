// The owned-engine improvement step while the rewrite is not built: the prompt always passes
// unchanged, the outcome says why; and the improver's target model per engine id.

#include "imagegen/owned_improver.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "types/settings.hpp"

namespace zorv::imagegen {
namespace {

// Checks the improvement step in its two stages: prepare_owned_improver turns the settings and a
// flag into a state, and maybe_improve_owned combines that state with the prompt and its own
// enabled flag into an outcome. The prompt comes back unchanged in each case, so status and detail
// carry the information. A second test covers improver_model_hint, which picks a model name from
// the engine id or, failing that, from the checkpoint path.
TEST(OwnedImproverTest, PromptPassesUnchangedWithTheReason) {
  const types::Settings settings;
  const auto off = prepare_owned_improver(settings, false);
  const auto on = prepare_owned_improver(settings, true);
  EXPECT_TRUE(std::holds_alternative<OwnedImprover::NotRequested>(off.state));
  ASSERT_TRUE(std::holds_alternative<OwnedImprover::Unavailable>(on.state));
  struct Case {
    const char* name;
    std::string prompt;
    bool enabled;
    const OwnedImprover* improver;
    ImproveStatus status;
    std::optional<std::string> detail;
  };
  // A blank prompt counts as disabled even with the flag on. When enabled, the detail tells the
  // two fallbacks apart: a prepared step reports that the improver is not available, an unprepared
  // one that credentials were not prepared.
  const Case cases[] = {
      {"disabled", "a red chair", false, &on, ImproveStatus::Disabled, std::nullopt},
      {"blank prompt", "   ", true, &on, ImproveStatus::Disabled, std::nullopt},
      {"enabled", "a red chair", true, &on, ImproveStatus::Fallback, std::string(kImproverNotAvailable)},
      {"enabled but not prepared", "a red chair", true, &off, ImproveStatus::Fallback,
       "prompt improver credentials were not prepared"},
  };
  for (const auto& c : cases) {
    const auto out = maybe_improve_owned("gpt-image-2", std::nullopt, std::nullopt, "IMAGE:IMAGE", c.prompt,
                                         *c.improver, c.enabled);
    EXPECT_EQ(out.final_prompt, c.prompt) << c.name;
    EXPECT_EQ(out.raw_prompt, c.prompt) << c.name;
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.detail, c.detail) << c.name;
    // No mode was passed, so this is the default; the "bold" passed below is kept as given.
    EXPECT_EQ(out.mode, "balanced") << c.name;
    EXPECT_EQ(out.modality, "IMAGE:IMAGE") << c.name;
  }
  const auto json = to_json(maybe_improve_owned(std::nullopt, "bold", std::nullopt, "TEXT:IMAGE", "x", on, true));
  // Comparing the dumped text fixes the key order and shows absent values written as null instead
  // of left out.
  EXPECT_EQ(json.dump(),
            R"({"final_prompt":"x","raw_prompt":"x","status":"fallback","improver_id":null,"mapped_model":null,)"
            R"("mode":"bold","modality":"TEXT:IMAGE","detail":"prompt improver not available yet"})");
}

TEST(OwnedImproverTest, ModelHintFromTheEngineIdElseTheCheckpoint) {
  struct Case {
    std::string engine;
    std::optional<std::string> checkpoint;
    std::optional<std::string> want;
  };
  // After "openai:" or "openrouter:" the rest of the id is the hint, even when empty. The prefix
  // is case-sensitive, so "OpenAI:" falls through to the checkpoint, as fal and comfy ids do. A
  // checkpoint gives its file name without the last extension, so sdxl.v2.safetensors becomes
  // sdxl.v2. A trailing slash is ignored, "/" and ".." give no hint, and an invalid byte becomes
  // the Unicode replacement character.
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
    // Fresh settings for each row keep an earlier checkpoint from reaching a row that has none.
    types::Settings settings;
    settings.comfyui_checkpoint = c.checkpoint;
    EXPECT_EQ(improver_model_hint(settings, c.engine), c.want) << c.engine << " " << c.checkpoint.value_or("-");
  }
}

}  // namespace
}  // namespace zorv::imagegen
