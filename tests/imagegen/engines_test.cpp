// The engine catalog, cloud readiness and engine resolution on private data roots with secret
// files.
#include "imagegen/engines.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "imagegen/imagegen_fixture.hpp"

namespace zorv::imagegen {
namespace {

using Json = nlohmann::json;

// These tests need no server: they change the settings file and the stored keys under a private
// data root, then ask for the catalog, a status or a resolved engine. Each call is expected to see
// the current state, so a test can change a key and ask again.
class EngineCatalog : public test::ImagegenTest {};

// The rows are written as ordered JSON and parsed back into plain Json, which sorts object keys.
// The result suits a text search but says nothing about key order.
Json catalog_json() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : list_engines()) out.push_back(to_json(row));
  return Json::parse(out.dump());
}

TEST_F(EngineCatalog, EveryAvailabilityCombination) {
  // Each bit of mask switches one engine. Mask 5, for example, is 1 + 4: ComfyUI and OpenRouter
  // on, OpenAI and fal off.
  for (int mask = 0; mask < 16; ++mask) {
    const bool comfy = mask & 1, openai = mask & 2, openrouter = mask & 4, fal = mask & 8;
    SCOPED_TRACE(::testing::Message() << "comfy " << comfy << " openai " << openai << " openrouter "
                                      << openrouter << " fal " << fal);
    backend(comfy ? "comfyui" : "cloud");
    // The branches that forget a key are needed because all passes share one data root. Going from
    // mask 3 to mask 4 must remove the OpenAI key that mask 3 stored.
    if (openai) secret(kOpenAiKeyAccount, "sk-openai-1");
    else forget(kOpenAiKeyAccount);
    if (openrouter) own_openrouter_key("sk-or-v1-own");
    else no_openrouter_key();
    if (fal) secret(kFalKeyAccount, "fal-key-1");
    else forget(kFalKeyAccount);

    const auto rows = list_engines();
    // This must stop the test on a mismatch, since the loop below indexes four rows.
    ASSERT_EQ(rows.size(), 4u);
    // The rows keep this order and stay listed when unavailable; only the flag and the hint change
    // with the key.
    const EngineInfo want[] = {
        {"comfy", "ComfyUI", comfy,
         comfy ? "Workflows & checkpoints"
               : "Not signed in. Looks Generate uses hosted models (credits), not Comfy Cloud."},
        {"openai:gpt-image-2", "GPT Image 2", openai, openai ? "OpenAI" : "Needs OpenAI key"},
        {"openrouter:google/gemini-3-pro-image-preview", "Nano Banana Pro", openrouter,
         openrouter ? "via OpenRouter" : "Needs OpenRouter key"},
        {"fal:fal-ai/flux-pro/v1.1", "FLUX Pro 1.1", fal,
         fal ? std::string(kFalName) + " queue" : "Needs " + std::string(kFalName) + " key"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(rows[i].id, want[i].id);
      EXPECT_EQ(rows[i].label, want[i].label);
      EXPECT_EQ(rows[i].available, want[i].available) << rows[i].id;
      EXPECT_EQ(rows[i].hint, want[i].hint);
    }
    const std::string text = catalog_json().dump();
    // The catalog may say that a key exists but must not contain it. Mask 15 is the fullest case,
    // with all three keys stored.
    for (const char* key : {"sk-openai-1", "sk-or-v1-own", "fal-key-1"})
      EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
}

TEST_F(EngineCatalog, RowsWriteTheirKeysInOrder) {
  // The comparison is on text because order is the point: plain Json would sort the keys and put
  // "available" first.
  EXPECT_EQ(to_json(EngineInfo{"a", "b", true, "c"}).dump(),
            R"({"id":"a","label":"b","available":true,"hint":"c"})");
}

TEST_F(EngineCatalog, AComfyCloudKeyOrALocalBackEndMakesComfyAvailable) {
  // A null key means that the account is emptied for that case, so nothing is left over from the
  // case before.
  struct Case {
    const char* backend;
    const char* cloud_key;
    const char* runpod_key;
    bool available;
  };
  // The cloud back end needs its key, and for runpod a key alone is not enough. The last two rows
  // need no key at all: an unknown word such as "anything" counts as a local back end.
  const Case cases[] = {
      {"cloud", nullptr, nullptr, false}, {"cloud", "cc", nullptr, true},
      {"runpod", nullptr, "rp", false},  // a key but no endpoint id
      {"comfyui", nullptr, nullptr, true}, {"anything", nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    backend(c.backend);
    if (c.cloud_key) secret(comfy::kCloudKeyAccount, c.cloud_key);
    else forget(comfy::kCloudKeyAccount);
    if (c.runpod_key) secret(comfy::kRunPodKeyAccount, c.runpod_key);
    else forget(comfy::kRunPodKeyAccount);
    EXPECT_EQ(list_engines().at(0).available, c.available) << c.backend;
  }
}

TEST_F(EngineCatalog, AnUnreadableSettingsFileLeavesComfyUnavailable) {
  backend("comfyui");
  // Checked first so that the later false can only come from the broken file, not from the back
  // end setting.
  ASSERT_TRUE(list_engines().at(0).available);
  {
    // The stream is a temporary, closed at the end of this statement, so the broken text is on
    // disk before the catalog reads it.
    std::ofstream(root() / "settings.json") << "{not json";
  }
  EXPECT_FALSE(list_engines().at(0).available);
}

TEST_F(EngineCatalog, AnOpenRouterKeySavedAsTheOpenAiKeyCountsAsNone) {
  backend("comfyui");
  // The key's own prefix gives it away. The catalog, the key getter, the resolution and the status
  // must all treat the slot as empty, or a key for one service would be sent to another.
  secret(kOpenAiKeyAccount, "sk-or-v1-misplaced");
  EXPECT_FALSE(list_engines().at(1).available);
  // The outer value is a success holding no key; a failed read would be an error instead, and
  // value() would throw.
  EXPECT_EQ(openai_image_key().value(), std::nullopt);
  auto r = engine_from_settings(types::Settings{}, "openai:gpt-image-2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Add your OpenAI key first (Settings \u2192 AI models).");
  EXPECT_EQ(engine_status("openai:x").message,
            "GPT Image 2: add the API key in Settings \u2192 AI models");
}

// The account is ignored, so each lookup fails alike. The test also calls this directly to get the
// message it expects.
std::expected<std::optional<std::string>, AppError> failing_read(std::string_view) {
  return std::unexpected(AppError::io(IoKind::Other, "store failed"));
}
// The answer is built from the account name, so "fal_ai" gives " fal_ai-key ". That shows both
// which account was read and whether the outer spaces survived.
std::expected<std::optional<std::string>, AppError> padded_read(std::string_view account) {
  return std::optional<std::string>(" " + std::string(account) + "-key ");
}

TEST_F(EngineCatalog, AFailingSecretStoreReadsAsUnavailableButFailsResolution) {
  backend("cloud");
  // Real keys are stored before the reader is replaced, so an unavailable row cannot be put down
  // to a missing key.
  secret(kOpenAiKeyAccount, "sk-openai-1");
  secret(kFalKeyAccount, "fal-key-1");
  set_secret_reader_for_testing(&failing_read);
  // The comfy side has a reader of its own. Were it left alone, "comfy" would be refused for its
  // missing cloud key instead of the store's failure.
  comfy::set_secret_reader_for_testing(&failing_read);
  for (const auto& row : list_engines()) EXPECT_FALSE(row.available) << row.id;
  EXPECT_FALSE(engine_status("openai:gpt-image-2").reachable);
  EXPECT_FALSE(engine_status("fal:x").reachable);
  for (const char* id : {"openai:gpt-image-2", "fal:x", "comfy"}) {
    auto r = engine_from_settings(types::Settings{}, id);
    ASSERT_FALSE(r) << id;
    // The store's message comes through unchanged, so the user is not told to add a key that may
    // already be there.
    EXPECT_EQ(r.error().message(), failing_read("").error().message()) << id;
  }
}

TEST_F(EngineCatalog, KeysAreAnsweredAsStored) {
  set_secret_reader_for_testing(&padded_read);
  auto openai = engine_from_settings(types::Settings{}, "openai:m");
  ASSERT_TRUE(openai);
  // std::get throws if the id resolved to another kind, so this line checks the kind as well as
  // the key.
  EXPECT_EQ(std::get<ImageEngine::OpenAi>(openai->kind).key, " openai_api_key-key ");
  auto fal = engine_from_settings(types::Settings{}, "fal:m");
  ASSERT_TRUE(fal);
  EXPECT_EQ(std::get<ImageEngine::Fal>(fal->kind).key, " fal_ai-key ");
  EXPECT_EQ(openai_image_key().value(), " openai_api_key-key ");
}

class EngineResolution : public test::ImagegenTest {
 protected:
  // With all three cloud keys present, a refusal comes from the id, the back end or a key that the
  // test itself removed.
  void SetUp() override {
    ImagegenTest::SetUp();
    secret(kOpenAiKeyAccount, "sk-openai-1");
    secret(kFalKeyAccount, "fal-key-1");
    own_openrouter_key("sk-or-v1-own");
  }
};

// "kind model key" or "refused: message".
std::string resolved(std::string_view id, const types::Settings& s = {}) {
  auto r = engine_from_settings(s, id);
  if (!r) return std::string("refused ") + r.error().kind() + ": " + r.error().message();
  // The variant is flattened into one line of text so that a table can compare kind, model and key
  // at once. The brackets keep an empty model visible, as in "openai [] sk-openai-1".
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ImageEngine::Comfy>) {
          const auto* local = std::get_if<comfy::RenderBackend::Local>(&e.backend.kind);
          return local ? "comfy " + local->url : "comfy remote";
        } else if constexpr (std::is_same_v<T, ImageEngine::OpenAi>) {
          return "openai [" + e.model + "] " + e.key;
        } else if constexpr (std::is_same_v<T, ImageEngine::OpenRouter>) {
          return "openrouter [" + e.model + "] " + e.key;
        } else {
          // This last branch takes whatever alternative is left, which is Fal. Another alternative
          // with a model and a key would also land here and be labelled fal.
          return "fal [" + e.model + "] " + e.key;
        }
      },
      r->kind);
}

TEST_F(EngineResolution, IdsMatchByPrefixByteForByte) {
  types::Settings local;
  // A local back end gives the ids that match no prefix a visible result, the default local
  // address, instead of a refusal.
  local.render_backend = "local";
  const std::string zorv_refused = "refused config: " + std::string(kZorvRefused);
  // The colon is part of the prefix, and neither case nor spaces are normalised: "openai",
  // "OpenAI:gpt-image-2" and " openai:x" all fall through to ComfyUI. What follows the colon is
  // the model as it stands, even when empty.
  const std::pair<const char*, std::string> cases[] = {
      {"openai:gpt-image-2", "openai [gpt-image-2] sk-openai-1"},
      {"openai:", "openai [] sk-openai-1"},
      {"openai", "comfy http://127.0.0.1:8188"},
      {"OpenAI:gpt-image-2", "comfy http://127.0.0.1:8188"},
      {" openai:x", "comfy http://127.0.0.1:8188"},
      {"openrouter:google/gemini-3-pro-image-preview",
       "openrouter [google/gemini-3-pro-image-preview] sk-or-v1-own"},
      {"openrouter:", "openrouter [] sk-or-v1-own"},
      {"fal:fal-ai/flux-pro/v1.1", "fal [fal-ai/flux-pro/v1.1] fal-key-1"},
      {"fal:", "fal [] fal-key-1"},
      {"fal", "comfy http://127.0.0.1:8188"},
      {"FAL:x", "comfy http://127.0.0.1:8188"},
      {"zorv:auto", zorv_refused},
      {"zorv:", zorv_refused},
      {"zorv", "comfy http://127.0.0.1:8188"},
      {"", "comfy http://127.0.0.1:8188"},
      {"fa", "comfy http://127.0.0.1:8188"},
      {"comfy", "comfy http://127.0.0.1:8188"},
  };
  // The quotes in the failure message make the empty id and the leading space readable.
  for (const auto& [id, want] : cases) EXPECT_EQ(resolved(id, local), want) << '"' << id << '"';
  EXPECT_EQ(resolved("comfy"), "refused config: " + std::string(comfy::kNoCloudSignIn))
      << "the default record's cloud back end without its key";
}

TEST_F(EngineResolution, MissingKeysAreRefusedWithWhatToAdd) {
  forget(kOpenAiKeyAccount);
  forget(kFalKeyAccount);
  no_openrouter_key();
  EXPECT_EQ(resolved("openai:m"),
            "refused config: Add your OpenAI key first (Settings \u2192 AI models).");
  EXPECT_EQ(resolved("openrouter:m"),
            "refused config: Add your OpenRouter key first (Settings \u2192 AI models).");
  EXPECT_EQ(resolved("fal:m"), "refused config: Add your " + std::string(kFalName) +
                                   " key first (Settings \u2192 AI models).");
}

TEST_F(EngineResolution, StatusTextsByteForByte) {
  struct Case {
    const char* id;
    bool reachable;
    std::string message;
  };
  const std::string fal(kFalName);
  // The status depends on the prefix and the key, not on the model: "openai:anything" still
  // answers with the fixed label. "comfy" and the empty id are unknown here although resolution
  // accepts them.
  const Case ready[] = {
      {"zorv:auto", false, "Runs on Zorv's servers \xE2\x80\x94 nothing to connect here."},
      {"openai:anything", true, "GPT Image 2 ready"},
      {"openrouter:other/model", true, "Nano Banana Pro ready"},
      {"fal:x", true, fal + " ready"},
      {"comfy", false, "Unknown engine"},
      {"", false, "Unknown engine"},
  };
  for (const Case& c : ready) {
    const auto s = engine_status(c.id);
    EXPECT_EQ(s.reachable, c.reachable) << c.id;
    EXPECT_EQ(s.message, c.message) << c.id;
    EXPECT_FALSE(s.version);
    EXPECT_TRUE(s.checkpoints.empty());
  }
  // The keys go only after the ready table has been checked, because both tables use the same
  // accounts.
  forget(kOpenAiKeyAccount);
  forget(kFalKeyAccount);
  no_openrouter_key();
  const Case missing[] = {
      {"openai:", false, "GPT Image 2: add the API key in Settings \xE2\x86\x92 AI models"},
      {"openrouter:", false, "Nano Banana Pro: add the API key in Settings \xE2\x86\x92 AI models"},
      {"fal:", false, fal + ": add the API key in Settings \xE2\x86\x92 AI models"},
  };
  for (const Case& c : missing) {
    EXPECT_EQ(engine_status(c.id).reachable, c.reachable) << c.id;
    EXPECT_EQ(engine_status(c.id).message, c.message) << c.id;
  }
}

TEST(NegativePrompt, BlankSettingGivesTheDefault) {
  // The length pins the default text, so an accidental edit to it shows up here.
  EXPECT_EQ(kDefaultNegative.size(), 132u);
  types::Settings s;
  EXPECT_EQ(negative_from_settings(s), kDefaultNegative);
  s.render_negative = "  \t ";
  EXPECT_EQ(negative_from_settings(s), kDefaultNegative);
  // Blanks only decide whether the default is used. A setting with any other text is kept whole,
  // outer spaces included.
  s.render_negative = "  no cats ";
  EXPECT_EQ(negative_from_settings(s), "  no cats ");
}

}  // namespace
}  // namespace zorv::imagegen
