// The provider key commands through the dispatcher: key slots, status, the usable-key check with
// its automatic import, the Pi slots, the model list, and the scan and adoption answers.
#include "app/provider_key_commands.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/provider_keys.hpp"
#include "account/secret_store.hpp"
#include "app/services.hpp"
#include "chat/model_catalogue.hpp"
#include "store/account_boundary.hpp"
#include "store/identity.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::slurp;
using test::spit;

constexpr std::uint64_t kKeyGen = 33;
constexpr std::string_view kAnthropicZshKey = "sk-ant-zsh-0123456789abcdef";

class ProviderKeyCommands : public test::TempRootTest {
 protected:
  ProviderKeyCommands() {
    install_services();
    account_boundary::set_generation_for_testing(kKeyGen);
    home = root() / "home";
    fs::create_directories(home);
    account::set_environment_lookup([this](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home.string();
      return std::nullopt;
    });
    write_settings("fireworks");
    register_provider_key_commands(harness.dispatcher());
  }
  ~ProviderKeyCommands() override { account::set_environment_lookup({}); }

  static void write_settings(std::string_view provider) {
    spit(workspace::settings_file_path(),
         Json{{"auto_route", true}, {"enable_planning", true}, {"temperature", 0.5},
              {"ai_provider", provider}}
             .dump());
  }
  std::optional<std::string> stored(std::string_view account) const {
    auto r = account::get_secret_ns_in(root(), account::kWorkspaceNamespace, account);
    return r ? *r : std::nullopt;
  }
  Json ok(const std::string& name, const Json& args) {
    auto a = harness.call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.value;
  }
  std::string refusal(const std::string& name, const Json& args) {
    auto a = harness.call(name, args);
    EXPECT_FALSE(a.ok) << a.text;
    return a.value.is_object() ? a.value.value("message", "") : a.text;
  }
  Json set_key(std::string provider, std::string value, Json org = nullptr,
               Json cleanup = nullptr) {
    return {{"provider", provider}, {"value", value}, {"org", org},
            {"expectedAccountGeneration", kKeyGen}, {"workspaceCleanup", cleanup}};
  }

  fs::path home;
  test::CommandHarness harness;
};

TEST_F(ProviderKeyCommands, SlotsTrimBlankDeletesAndBlankOrgIsPersonal) {
  ok("set_provider_key_cmd", set_key(" openai ", "  sk-openai-0123456789  "));
  EXPECT_EQ(stored("openai_api_key"), "sk-openai-0123456789");
  ok("set_provider_key_cmd", set_key("openai", "sk-openai-org-0123456789", " o1 "));
  EXPECT_EQ(stored("openai_api_key__o1"), "sk-openai-org-0123456789");
  ok("set_provider_key_cmd", set_key("openai", "   ", "o1"));
  EXPECT_FALSE(stored("openai_api_key__o1"));
  ok("set_provider_key_cmd", set_key("openai", " ", "   "));
  EXPECT_FALSE(stored("openai_api_key"));
  ok("set_provider_key_cmd", set_key("openrouter", "sk-or-v1-0123456789"));
  EXPECT_EQ(stored("openrouter_api_key"), "sk-or-v1-0123456789");
  ok("set_provider_key_cmd", set_key("openrouter", ""));
  EXPECT_FALSE(stored("openrouter_api_key"));

  EXPECT_EQ(refusal("set_provider_key_cmd", set_key("OpenAI", "sk-openai-0123456789")),
            "request rejected (400): Unknown provider 'OpenAI'");
  auto stale = set_key("openai", "sk-openai-0123456789");
  stale["expectedAccountGeneration"] = kKeyGen - 1;
  EXPECT_EQ(refusal("set_provider_key_cmd", stale), account_boundary::kRefusal);
  EXPECT_FALSE(stored("openai_api_key"));
}

TEST_F(ProviderKeyCommands, WorkspaceCleanupRules) {
  EXPECT_EQ(refusal("set_provider_key_cmd", set_key("openrouter", "sk-or-v1-x", nullptr, true)),
            "Invalid workspace key cleanup.");
  EXPECT_EQ(refusal("set_provider_key_cmd", set_key("openai", "", nullptr, true)),
            "Invalid workspace key cleanup.");
  EXPECT_FALSE(stored("openrouter_api_key"));
  // Nothing recorded as the workspace's key: nothing changes.
  ok("set_provider_key_cmd", set_key("openrouter", "sk-or-v1-own-0123456789"));
  EXPECT_TRUE(ok("set_provider_key_cmd", set_key("openrouter", "", nullptr, true)).is_null());
  EXPECT_EQ(stored("openrouter_api_key"), "sk-or-v1-own-0123456789");
}

TEST_F(ProviderKeyCommands, StatusLooksAtStoredKeysOnly) {
  ::setenv("OPENAI_API_KEY", "sk-openai-env-0123456789", 1);
  EXPECT_EQ(ok("provider_key_status_cmd", {{"provider", "openai"}}), false);
  ::unsetenv("OPENAI_API_KEY");
  ASSERT_TRUE(account::set_secret("openai_api_key", "sk-openai-0123456789"));
  EXPECT_EQ(ok("provider_key_status_cmd", {{"provider", "openai"}, {"org", "  "}}), true);
  EXPECT_EQ(ok("provider_key_status_cmd", {{"provider", "openai"}, {"org", "o1"}}), false);
  // An unknown provider answers for openrouter.
  EXPECT_EQ(ok("provider_key_status_cmd", {{"provider", "nope"}}), false);
  ASSERT_TRUE(account::set_api_key("sk-or-v1-0123456789"));
  EXPECT_EQ(ok("provider_key_status_cmd", {{"provider", "nope"}}), true);
}

TEST_F(ProviderKeyCommands, ApiKeyStatusImportsFoundKeysOnlyBeforeAnAccountIsBound) {
  write_settings("anthropic");
  spit(home / ".zshrc", "export ANTHROPIC_API_KEY=\"" + std::string(kAnthropicZshKey) + "\"\n");
  ASSERT_TRUE(identity::set_local_account_owner("u1"));
  EXPECT_EQ(ok("get_api_key_status", Json::object()), false);
  EXPECT_FALSE(stored("anthropic_api_key"));

  ASSERT_TRUE(identity::set_local_account_owner(""));
  EXPECT_EQ(ok("get_api_key_status", Json::object()), true);
  EXPECT_EQ(stored("anthropic_api_key"), std::string(kAnthropicZshKey));
}

TEST_F(ProviderKeyCommands, ModelsHideTheOwnKeyModelsUnlessAnOwnOpenRouterKeyIsActive) {
  const auto catalogue = chat::models();
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& row : ok("get_models", Json::object())) {
      EXPECT_EQ(row.size(), 3u);
      out.push_back(row.at(0).get<std::string>());
    }
    return out;
  };
  auto has_dorez = [](const std::vector<std::string>& list) {
    for (const auto& id : list)
      if (id.find("dorez") != std::string::npos) return true;
    return false;
  };
  auto without = ids();
  EXPECT_EQ(without.size(), catalogue.size() - 2);
  EXPECT_FALSE(has_dorez(without));

  ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, "sk-or-v1-own-0123456789"));
  EXPECT_FALSE(has_dorez(ids()));  // own key, another provider active
  write_settings("openrouter");
  ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, "sk-or-v1-own-0123456789"));
  auto all = ids();
  ASSERT_EQ(all.size(), catalogue.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], catalogue[i].id);
}

TEST_F(ProviderKeyCommands, PiSlotsThroughTheCommands) {
  auto slots = ok("pi_provider_key_slots_cmd", Json::object());
  ASSERT_EQ(slots.size(), 9u);
  EXPECT_TRUE(harness.call("pi_provider_key_slots_cmd", Json::object())
                  .text.starts_with(R"([{"provider":"deepseek","title":"Deepseek","key_url":"https://)"));
  ok("set_pi_provider_key_cmd",
     {{"provider", "together"}, {"value", "tg-0123456789abcdef"},
      {"expectedAccountGeneration", kKeyGen}});
  EXPECT_EQ(stored("pi_together_api_key"), "tg-0123456789abcdef");
  EXPECT_EQ(ok("pi_provider_key_slots_cmd", Json::object())[3].at("validity"), "unverified");
  EXPECT_EQ(refusal("set_pi_provider_key_cmd", {{"provider", "together"}, {"value", " "},
                                                {"expectedAccountGeneration", kKeyGen}}),
            "request rejected (400): empty key \u2014 pass a value, or clear the slot instead");
  EXPECT_EQ(refusal("delete_pi_provider_key_cmd",
                    {{"provider", "together"}, {"expectedAccountGeneration", kKeyGen + 1}}),
            account_boundary::kRefusal);
  ok("delete_pi_provider_key_cmd",
     {{"provider", "together"}, {"expectedAccountGeneration", kKeyGen}});
  EXPECT_FALSE(stored("pi_together_api_key"));
}

TEST_F(ProviderKeyCommands, ScanAndAdoptAnswerMaskedRowsInFieldOrder) {
  spit(home / ".zshrc", "export ANTHROPIC_API_KEY=" + std::string(kAnthropicZshKey) + "\n");
  spit(home / ".codex/auth.json", Json{{"tokens", {{"access_token", "chatgpt"}}}}.dump());
  auto scan = harness.call("scan_provider_keys_cmd", {{"expectedAccountGeneration", kKeyGen}});
  ASSERT_TRUE(scan.ok) << scan.text;
  EXPECT_EQ(scan.text.find(kAnthropicZshKey), std::string::npos);
  ASSERT_EQ(scan.value.size(), 2u);
  const auto id = scan.value[0].at("candidate_id").get<std::string>();
  EXPECT_TRUE(scan.text.starts_with(R"([{"candidate_id":")" + id +
                                    R"(","provider":"anthropic","source":"~/.zshrc","masked":")"))
      << scan.text;
  EXPECT_FALSE(scan.value[0].contains("note"));
  EXPECT_EQ(scan.value[1].at("kind"), "hint");

  auto adopted = harness.call("adopt_provider_key_cmd",
                              {{"candidateId", id}, {"provider", "anthropic"},
                               {"expectedAccountGeneration", kKeyGen}});
  ASSERT_TRUE(adopted.ok) << adopted.text;
  EXPECT_EQ(adopted.text, R"({"provider":"anthropic","source":"~/.zshrc","masked":"sk-ant)"
                          "\u2026" R"(cdef"})");
  EXPECT_EQ(stored("anthropic_api_key"), std::string(kAnthropicZshKey));
}

}  // namespace
}  // namespace zorv::app
