/*
 * Checks which stored key active_key picks for the provider and organisation named in the settings
 * file. Each call to settings replaces that file whole, while keys saved with account::set_secret
 * stay stored for the rest of the test, so the order of steps matters. The refusal helper turns
 * the AppError for a missing key into its message.
 */
#include "workspace/active_key.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "core/json.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::llm {
namespace {

class ActiveKeyTest : public test::TempRootTest {
 protected:
  static void settings(std::string provider, std::optional<std::string> org, bool own_keys = true) {
    types::Settings s;
    s.ai_provider = std::move(provider);
    s.active_org_id = std::move(org);
    if (!own_keys) s.byok_providers = types::TextMap<bool>{{"anthropic", false}};
    std::ofstream(workspace::settings_file_path()) << json::to_pretty(s);
  }
  static std::string refusal() {
    try {
      (void)active_key();
    } catch (const AppError& e) {
      EXPECT_EQ(e.to_json()["kind"], "config");
      return e.message();
    }
    // Reached when active_key returns instead of throwing, so the caller's comparison with
    // kNoActiveKey fails.
    return "a key";
  }
};

TEST_F(ActiveKeyTest, NoKeyIsTheConfigurationError) {
  EXPECT_EQ(refusal(), kNoActiveKey) << "default settings, nothing stored";
  settings("no-such-provider", std::nullopt);
  ASSERT_TRUE(account::set_secret("fireworks_api_key", "fw"));
  EXPECT_EQ(refusal(), kNoActiveKey);
}

TEST_F(ActiveKeyTest, OrganisationSlotFirstThenPersonalKeyWhenAllowed) {
  ASSERT_TRUE(account::set_secret("anthropic_api_key", "personal"));
  settings("anthropic", std::nullopt);
  EXPECT_EQ(active_key(), "personal");

  settings("anthropic", "o1");
  EXPECT_EQ(active_key(), "personal") << "no organisation key stored yet";
  ASSERT_TRUE(account::set_secret("anthropic_api_key__o1", "team"));
  EXPECT_EQ(active_key(), "team");

  // The personal key saved at the start is still stored, so this refusal comes from the own-keys
  // switch.
  settings("anthropic", "o2", /*own_keys=*/false);
  EXPECT_EQ(refusal(), kNoActiveKey) << "own keys are off and o2 has none";
  settings("anthropic", "o1", /*own_keys=*/false);
  EXPECT_EQ(active_key(), "team") << "the organisation's key does not depend on own keys";
}

TEST_F(ActiveKeyTest, OpenRouterReadsThePersonalKeyWithItsOlderLocations) {
  settings("openrouter", std::nullopt);
  // The file ends in a line feed, which must not become part of the key.
  std::ofstream(root() / ".api_key") << "or-flat\n";
  EXPECT_EQ(active_key(), "or-flat");
}

}  // namespace
}  // namespace zorv::llm
