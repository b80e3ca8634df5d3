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
