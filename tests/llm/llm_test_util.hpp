#pragma once
// The llm tests' fixture: a private data root with the settings services installed, the
// provider environment variables cleared (CI may export real ones), no sync configuration, and
// helpers to write the settings file and secrets.

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "llm/hosted.hpp"
#include "llm/provider.hpp"
#include "store/identity.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::llm::test {

inline constexpr std::array<const char*, 14> kProviderEnvVars = {
    "OPENROUTER_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY",  "ZHIPU_API_KEY",
    "ZAI_API_KEY",        "GLM_API_KEY",       "DEEPSEEK_API_KEY", "MOONSHOT_API_KEY",
    "KIMI_API_KEY",       "XAI_API_KEY",       "GOOGLE_API_KEY",  "GEMINI_API_KEY",
    "MISTRAL_API_KEY",    "FIREWORKS_API_KEY"};

class LlmTest : public zorv::test::TempRootTest {
 protected:
  void SetUp() override {
    for (const char* name : kProviderEnvVars) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    workspace::install_settings_services();
    set_sync_config_slot({});
  }
  void TearDown() override {
    for (const char* name : kProviderEnvVars) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    set_sync_config_slot({});
    account::set_key_source_ledger(nullptr);
    identity::set_settings_access({});
  }

  // Writes settings.json: the default record with `fields` over it.
  void settings(const nlohmann::json& fields) const {
    nlohmann::json doc = nlohmann::json::parse(types::settings_file_text(types::Settings{}));
    doc.update(fields);
    zorv::test::spit(root() / "settings.json", doc.dump(2));
  }
  static void secret(std::string_view account, std::string_view value) {
    ASSERT_TRUE(account::set_secret(account, value)) << account;
  }
  // Signs in: an organisation is active and sync answers with a configuration.
  static void signed_in(bool sync = true, std::string base_url = "https://sync.invalid",
                        std::string token = "session-token") {
    set_sync_config_slot([=]() -> std::optional<HostedSession> {
      if (!sync) return std::nullopt;
      return HostedSession{base_url, token};
    });
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace zorv::llm::test
