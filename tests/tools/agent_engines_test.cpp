// Engine names an agent may pass: served ids, blocked providers in any letter case and which
// refusal each gets, and the removal of the consent key from agent parameter bags.

#include "tools/agent_engines.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace zorv::first_party_mcp {
namespace {

template <class F> std::string verdict(F&& call) {
  try {
    return "ok " + call();
  } catch (const AppError& e) {
    const auto* client = e.get<app_error::Client>();
    if (!client) return e.message();
    const std::string status = std::to_string(client->status);
    if (client->text == kHiggsfieldRefusal) return status + " higgsfield";
    if (client->text == kHiggsfieldLongRefusal) return status + " higgsfield-long";
    if (client->text == kProviderRefusal) return status + " provider";
    return status + " " + client->text;
  }
}

TEST(AgentEnginesTest, ResolveKeepsProvidersServedModelsAndRefusesBlockedNames) {
  struct Case {
    std::optional<std::string> provider, model;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  OpenAI:Gpt-Image ", std::nullopt, "ok OpenAI:Gpt-Image"},
      {"  ", "zorv:flux", "ok zorv:flux"},
      {std::nullopt, "auto", "ok auto"},
      {std::nullopt, " zorv:auto ", "ok zorv:auto"},
      {std::nullopt, "provider:model", "ok zorv:auto"},
      {std::nullopt, "  ", "ok zorv:auto"},
      {std::nullopt, std::nullopt, "ok zorv:auto"},
      {"HiggsField", std::nullopt, "400 higgsfield-long"},
      {std::nullopt, "zorv:higgsfield-x", "400 higgsfield-long"},
      {"COMFY", std::nullopt, "400 provider"},
      {"ComfyUI-local", std::nullopt, "400 provider"},
      {"Comfy:flux", std::nullopt, "400 provider"},
      {"my-comfycloud", std::nullopt, "400 provider"},
      {"comfy_cloud", std::nullopt, "400 provider"},
      {"comfyx", std::nullopt, "ok comfyx"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verdict([&] { return resolve_agent_engine(c.provider, c.model); }), c.want)
        << c.provider.value_or("-") << " / " << c.model.value_or("-");
}

TEST(AgentEnginesTest, RefuseBlockedGivesTheShortHiggsfieldText) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"fal:HIGGSFIELD-soul", "400 higgsfield"},
      {"comfy_cloud", "400 provider"},
      {" comfy ", "400 provider"},
      {"Comfy-Cloud", "400 provider"},
      {"provider:model", "ok "},
      {"", "ok "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verdict([&] { refuse_blocked(c.text); return std::string(); }), c.want) << c.text;
}

TEST(AgentEnginesTest, ServedIds) {
  struct Case {
    std::string id;
    bool served;
  };
  const std::vector<Case> cases = {{"zorv:", true},     {" zorv:auto ", true}, {"auto", true},
                                   {"zorv", false},     {"abcd", false},       {"Zorv:x", false},
                                   {"zorv:flux", true}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_served_engine(c.id), c.served) << c.id;
}

TEST(AgentEnginesTest, VideoRoutesByWordOrWholeToken) {
  struct Case {
    std::string id;
    bool video;
  };
  std::vector<Case> cases = {
      {"zorv:kling-video", true},   {"zorv:SuperVideos", true}, {"openai:sora_videox", true},
      {"zorv:t2vx", false},         {"zorv:i2v2-fast", false},  {"zorv:is2v_", true},
      {"zorv:wan.t2v", false},      {"zorv:xt2v", false},       {"zorv:flux", false},
      {"zorv:auto", false},         {"", false},                {"ZORV:WAN-T2V", true},
  };
  // Each token between each separator pair, and at either end.
  for (const std::string token : {"t2v", "i2v", "is2v"}) {
    for (const char sep : {'-', '/', ':', '_'}) {
      const std::string s(1, sep);
      cases.push_back({"zorv:wan" + s + token + s + "fast", true});
      cases.push_back({token + s + "wan", true});
      cases.push_back({"wan" + s + token, true});
      cases.push_back({"wan" + s + token + "x", false});
    }
  }
  for (const auto& c : cases) EXPECT_EQ(engine_route_is_video(c.id), c.video) << c.id;
}

TEST(AgentEnginesTest, KindMismatchAndKindSafeEngine) {
  struct Case {
    std::string id;
    bool video_request;
    bool mismatch;
    std::string named, unnamed;  // kind_safe_engine with the model named, and not
  };
  const std::string video_in_image =
      "400 zorv:kling-video is a video engine — this is a image request. Pass a image route "
      "(list_models) or omit model to use the Looks default.";
  const std::string image_in_video =
      "400 zorv:flux is an image engine — this is a video request. Pass a video route "
      "(list_models) or omit model to use the Looks default.";
  const std::vector<Case> cases = {
      {"zorv:kling-video", false, true, video_in_image, "ok zorv:auto"},
      {"zorv:kling-video", true, false, "ok zorv:kling-video", "ok zorv:kling-video"},
      {"zorv:flux", true, true, image_in_video, "ok zorv:auto"},
      {"zorv:flux", false, false, "ok zorv:flux", "ok zorv:flux"},
      {"zorv:wan-i2v", true, false, "ok zorv:wan-i2v", "ok zorv:wan-i2v"},
      // The defaults adapt to the request; ids that are not served are not judged here.
      {"zorv:auto", true, false, "ok zorv:auto", "ok zorv:auto"},
      {"auto", true, false, "ok auto", "ok auto"},
      {"auto", false, false, "ok auto", "ok auto"},
      {"openai:gpt-image", true, false, "ok openai:gpt-image", "ok openai:gpt-image"},
      {"fal:kling-video", false, false, "ok fal:kling-video", "ok fal:kling-video"},
  };
  for (const auto& c : cases) {
    const std::string label = c.id + (c.video_request ? " for video" : " for image");
    EXPECT_EQ(served_engine_kind_mismatch(c.id, c.video_request), c.mismatch) << label;
    EXPECT_EQ(verdict([&] { return kind_safe_engine(c.id, true, c.video_request); }), c.named) << label;
    EXPECT_EQ(verdict([&] { return kind_safe_engine(c.id, false, c.video_request); }), c.unnamed)
        << label;
  }
}

TEST(AgentEnginesTest, TheAgentSeesOneHostedEngine) {
  EXPECT_EQ(nlohmann::json(list_agent_engines()).dump(),
            R"([{"available":true,"hint":"Same models as the Looks page. Pass zorv:<catalog-id> )"
            R"(or omit model. External providers must be run directly from the trusted Looks )"
            R"(UI.","id":"zorv:auto","label":"Looks hosted catalog"}])");
}

TEST(AgentEnginesTest, ConsentKeyIsStrippedFromObjectsOnly) {
  nlohmann::json params = {{"_zorv_allow_external", true}, {"seed", 7}};
  strip_external_provider_opt_in(params);
  EXPECT_EQ(params, (nlohmann::json{{"seed", 7}}));
  nlohmann::json text = "_zorv_allow_external";
  strip_external_provider_opt_in(text);
  EXPECT_EQ(text, "_zorv_allow_external");
  const std::string id = new_shot_id();
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace zorv::first_party_mcp
