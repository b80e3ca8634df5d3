#include "llm/keys.hpp"

#include <gtest/gtest.h>

#include "store/identity.hpp"

#include "account/provider_keys.hpp"
#include "llm/hosted.hpp"
#include "llm_test_util.hpp"

namespace zorv::llm {
namespace {

using Json = nlohmann::json;

// What active_key answers: the key, or "<kind>: <message>" (with the status for Client).
std::string answer() {
  try {
    return "key:" + active_key();
  } catch (const AppError& e) {
    if (const auto* c = e.get<app_error::Client>()) return "client " + std::to_string(c->status) + ": " + c->text;
    return std::string(e.kind()) + ": " + e.message();
  }
}

const std::string kConfigAnswer = "config: " + std::string(kNoActiveKey);
const std::string kSessionAnswer = "client 401: " + std::string(kSessionUnavailable);

class KeyResolution : public test::LlmTest {};

TEST_F(KeyResolution, OrganisationKeyThenPersonalKeyThenTheRefusals) {
  settings({{"ai_provider", "anthropic"}});
  EXPECT_EQ(answer(), kConfigAnswer);
  secret("anthropic_api_key", "personal");
  EXPECT_EQ(answer(), "key:personal");

  settings({{"ai_provider", "anthropic"}, {"active_org_id", " o1 "}});
  EXPECT_EQ(answer(), "key:personal") << "the organisation has no key yet";
  secret("anthropic_api_key__o1", "team");
  EXPECT_EQ(answer(), "key:team");

  settings({{"ai_provider", "anthropic"}, {"active_org_id", "o1"}, {"byok_providers", {{"anthropic", false}}}});
  EXPECT_EQ(answer(), "key:team") << "the organisation's key does not depend on own keys";
  settings({{"ai_provider", "anthropic"}, {"active_org_id", "o2"}, {"byok_providers", {{"anthropic", false}}}});
  EXPECT_EQ(answer(), kConfigAnswer) << "own keys are off, o2 has none, and no account ever signed in";
  ASSERT_TRUE(identity::set_local_account_owner("u1"));
  EXPECT_EQ(answer(), kSessionAnswer) << "own keys are off, o2 has none, and its account's session is gone";
  signed_in();
  EXPECT_EQ(answer(), "key:") << "signed in: the hosted proxy";
  signed_in(/*sync=*/false);
  EXPECT_EQ(answer(), kSessionAnswer) << "an organisation without a sync session";
}

TEST_F(KeyResolution, ProviderNamesAreExactAndUnknownOnesMeanOpenRouter) {
  secret("fireworks_api_key", "fw_x");
  settings({{"ai_provider", "Fireworks"}});
  EXPECT_EQ(answer(), kConfigAnswer);
  zorv::test::spit(root() / ".api_key", "sk-or-flat\n");
  EXPECT_EQ(answer(), "key:sk-or-flat") << "OpenRouter's personal key with its older places";
  settings({{"ai_provider", "fireworks"}});
  EXPECT_EQ(answer(), "key:fw_x");
}

TEST_F(KeyResolution, GoogleSignInTokenComesFirstUnlessOwnKeysAreOff) {
  settings({{"ai_provider", "google"}});
  secret("google_api_key", "AIza-key");
  secret(kGoogleTokensAccount, Json{{"access_token", "  ya29.token  "}}.dump());
  EXPECT_EQ(answer(), "key:ya29.token");
  EXPECT_TRUE(stored_provider_key_present(Provider::Google, "o9"));
  settings({{"ai_provider", "google"}, {"byok_providers", {{"google", false}}}});
  EXPECT_EQ(answer(), kConfigAnswer);
  for (const char* doc : {"not json", R"({"access_token": 5})", R"({"access_token": "  "})", "[]"}) {
    secret(kGoogleTokensAccount, doc);
    EXPECT_EQ(google_ai_access_token(), std::nullopt) << doc;
  }
}

TEST_F(KeyResolution, EnvironmentKeysOnlyOnAnInstallationNeverBoundToAnAccount) {
  settings({{"ai_provider", "zhipu"}});
  ::setenv("ZHIPU_API_KEY", "   ", 1);
  ::setenv("ZAI_API_KEY", " zai-key ", 1);
  ::setenv("GLM_API_KEY", "glm-key", 1);
  EXPECT_EQ(env_key_for_provider(Provider::Zhipu), "zai-key");
  EXPECT_EQ(answer(), "key:zai-key");

  secret("zhipu_api_key", "stored");
  EXPECT_EQ(answer(), "key:stored") << "stored keys come before the environment";
  ASSERT_TRUE(account::delete_secret("zhipu_api_key"));

  settings({{"ai_provider", "zhipu"}, {"byok_providers", {{"zhipu", false}}}});
  EXPECT_EQ(answer(), kConfigAnswer) << "own keys off: no environment key either";

  settings({{"ai_provider", "zhipu"}});
  ASSERT_TRUE(identity::set_local_account_owner("user-1"));
  EXPECT_EQ(answer(), kConfigAnswer);
}

TEST_F(KeyResolution, AutomaticImportIsForInstallationsNeverBoundToAnAccount) {
  EXPECT_TRUE(account::automatic_provider_import_allowed()) << "no settings file";
  struct Case {
    const char* file;
    bool want;
  };
  const Case cases[] = {
      {R"({"user_id": "   "})", true},
      {R"({"user_id": null, "sync_token": 3})", true},
      {R"({"sync_token": "t"})", false},
      {R"({"sync_session_token": " s "})", false},
      {R"({"user_id": "u"})", false},
      {"{broken", false},
  };
  for (const auto& c : cases) {
    zorv::test::spit(root() / "settings.json", c.file);
    EXPECT_EQ(account::automatic_provider_import_allowed(), c.want) << c.file;
  }
  settings(Json::object());
  secret("zorv_session", R"({"token":"t"})");
  EXPECT_FALSE(account::automatic_provider_import_allowed());
}

TEST_F(KeyResolution, AnOrganisationIdThatIsNoSafeNameReadsNothing) {
  zorv::test::spit(root() / ".secrets" / "workspace" / "anthropic_api_key__.." / "x", "escaped");
  settings({{"ai_provider", "anthropic"}, {"active_org_id", "../x"}});
  ASSERT_TRUE(identity::set_local_account_owner("u1"));
  EXPECT_EQ(answer(), kSessionAnswer);
}

TEST_F(KeyResolution, SlotsAndStoredKeyPresence) {
  EXPECT_EQ(provider_slot(Provider::OpenRouter, " org-1 "), "openrouter_api_key__org-1");
  EXPECT_EQ(provider_slot(Provider::OpenRouter, "  "), "openrouter_api_key");
  EXPECT_EQ(provider_slot(Provider::XAi), "xai_api_key");
  settings(Json::object());
  zorv::test::spit(root() / ".api_key", "sk-or-flat");
  EXPECT_TRUE(stored_provider_key_present(Provider::OpenRouter, " "));
  EXPECT_FALSE(stored_provider_key_present(Provider::OpenRouter, "o1"));
  secret("mistral_api_key__o1", "m");
  EXPECT_TRUE(stored_provider_key_present(Provider::Mistral, "o1"));
  EXPECT_FALSE(stored_provider_key_present(Provider::Mistral, std::nullopt));
}

class OwnOpenRouterKey : public test::LlmTest {
 protected:
  static constexpr std::string_view kOwn = "sk-or-v1-own";
  void SetUp() override {
    LlmTest::SetUp();
    settings({{"ai_provider", "openrouter"}});
  }
  // Stores `key` as the personal key without touching its recorded source.
  void replace_key_file(std::string_view key) const {
    auto path = account::namespaced_path_in(root(), "workspace", "openrouter_api_key");
    ASSERT_TRUE(account::write_secret_file(path.value(), key));
  }
  void set_provider(const char* name) const {
    ASSERT_TRUE(workspace::update_settings([&](types::Settings& s) { s.ai_provider = name; }));
  }
};

TEST_F(OwnOpenRouterKey, OnlyAKeySavedHereWithItsMarkerCounts) {
  EXPECT_EQ(resolve_local_openrouter_key(true), std::nullopt);
  EXPECT_TRUE(unverified_openrouter_key(kOwn)) << "no own key";
  ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, kOwn));
  EXPECT_EQ(resolve_local_openrouter_key(true), kOwn);
  EXPECT_TRUE(require_local_openrouter_key(kOwn));
  EXPECT_EQ(require_local_openrouter_key(" sk-or-v1-own").error().message(), kOwnOpenRouterKeyRequired);
  EXPECT_FALSE(unverified_openrouter_key(kOwn));
  EXPECT_TRUE(unverified_openrouter_key("sk-or-v1-other"));
  EXPECT_TRUE(unverified_openrouter_key("plain-key")) << "any key while OpenRouter is active";

  set_provider("OpenRouter");
  EXPECT_EQ(resolve_local_openrouter_key(true), std::nullopt) << "only the exact name is active";
  EXPECT_EQ(resolve_local_openrouter_key(false), kOwn);
  set_provider("anthropic");
  EXPECT_FALSE(unverified_openrouter_key("plain-key")) << "not OpenRouter-shaped, Anthropic active";
  EXPECT_TRUE(unverified_openrouter_key(kOwn)) << "OpenRouter-shaped, but not the active provider's";

  set_provider("openrouter");
  replace_key_file("sk-or-v1-swapped");
  EXPECT_EQ(resolve_local_openrouter_key(true), std::nullopt) << "the marker was made for another key";
  EXPECT_FALSE(require_local_openrouter_key("sk-or-v1-swapped"));
  EXPECT_TRUE(unverified_openrouter_key("sk-or-v1-swapped"));
}

TEST_F(OwnOpenRouterKey, TheOrganisationsKeyWinsAndOwnKeysOffEndsThePersonalOne) {
  ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, kOwn));
  ASSERT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id = "o1"; }));
  EXPECT_EQ(resolve_local_openrouter_key(true), kOwn) << "the organisation has no key";
  ASSERT_TRUE(account::set_local_openrouter_key("o1", "sk-or-v1-team"));
  EXPECT_EQ(resolve_local_openrouter_key(true), "sk-or-v1-team");
  ASSERT_TRUE(account::set_secret("openrouter_api_key__o1", "sk-or-v1-shared"));
  EXPECT_EQ(resolve_local_openrouter_key(true), std::nullopt) << "a workspace key has no local marker";
  ASSERT_TRUE(account::delete_secret("openrouter_api_key__o1"));
  ASSERT_TRUE(workspace::update_settings([](types::Settings& s) { s.byok_providers = {{{"openrouter", false}}}; }));
  EXPECT_EQ(resolve_local_openrouter_key(true), std::nullopt);
}

TEST_F(OwnOpenRouterKey, HostedProxyChoice) {
  EXPECT_FALSE(should_try_hosted_proxy("")) << "no organisation";
  ASSERT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id = "o1"; }));
  EXPECT_FALSE(should_try_hosted_proxy("")) << "no sync configuration";
  signed_in();
  EXPECT_TRUE(should_try_hosted_proxy(" \t"));
  EXPECT_TRUE(should_try_hosted_proxy(" fw_abc"));
  EXPECT_TRUE(should_try_hosted_proxy("sk-or-v1-other"));
  ASSERT_TRUE(account::set_local_openrouter_key("o1", kOwn));
  EXPECT_FALSE(should_try_hosted_proxy(kOwn));
  EXPECT_TRUE(should_try_hosted_proxy("plain-key")) << "OpenRouter active, not the own key";
  set_provider("mistral");
  EXPECT_FALSE(should_try_hosted_proxy("plain-key"));
  zorv::test::spit(root() / "settings.json", "{broken");
  EXPECT_FALSE(should_try_hosted_proxy("plain-key")) << "unreadable settings";
}

TEST_F(OwnOpenRouterKey, TurnProviderTakesTheHostedRouteOrTheKeysFormat) {
  const struct {
    bool hosted_available;
    Provider configured;
    std::string_view key;
    Provider want;
  } cases[] = {
      {false, Provider::Anthropic, "", Provider::Anthropic},
      {true, Provider::Anthropic, "", Provider::OpenRouter},  // the hosted route
      {true, Provider::OpenAI, "fw_abc", Provider::OpenRouter},
      {true, Provider::Anthropic, kOwn, Provider::OpenRouter},  // an OpenRouter key set for Anthropic
      {false, Provider::OpenAI, "sk-or-v1-other", Provider::OpenRouter},
      {true, Provider::Anthropic, "sk-ant-own", Provider::Anthropic},
  };
  ASSERT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id = "o1"; }));
  ASSERT_TRUE(account::set_local_openrouter_key("o1", kOwn));
  for (const auto& c : cases) {
    signed_in(c.hosted_available);
    set_provider(std::string(c.configured.name()).c_str());
    EXPECT_EQ(turn_provider(c.configured, c.key), c.want) << c.configured.name() << " " << c.key;
  }
}

TEST_F(OwnOpenRouterKey, DorezModelsNeedTheOwnKeyOnOpenRouter) {
  ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, kOwn));
  EXPECT_TRUE(require_dorez_byok(Provider::Anthropic, "", "anthropic/claude-opus-4.8"));
  EXPECT_TRUE(require_dorez_byok(Provider::OpenRouter, kOwn, "openai/gpt-6-dorez:online"));
  EXPECT_EQ(require_dorez_byok(Provider::Anthropic, kOwn, "openai/gpt-6-dorez").error().message(), kDorezNeedsOwnKey);
  EXPECT_FALSE(require_dorez_byok(Provider::OpenRouter, " sk-or-v1-own", "openai/gpt-6-dorez-pro"));
  EXPECT_TRUE(is_dorez_model("openai/gpt-6-dorez-pro:online"));
  for (const char* m : {"openai/gpt-6-dorez:online:online", "Openai/gpt-6-dorez", " openai/gpt-6-dorez"})
    EXPECT_FALSE(is_dorez_model(m)) << m;
}

}  // namespace
}  // namespace zorv::llm
