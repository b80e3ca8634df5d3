#pragma once
// The key slots of the Pi coding agent: one secret per Pi provider in namespace "workspace"
// ("pi_<id with '-' as '_'>_api_key"), listed with their state for the settings page, stored
// and cleared one at a time. Keys are never tested here and never enter a listing.
//
// Failure: set and delete answer AppError (unknown id: Client 404; blank value: Client 400;
// otherwise the secret store's error). The listing never fails: a read error shows an empty slot.
// Threads: any; no lock of its own (the calling command holds the account write).

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zorv::backends {

struct PiProviderSpec {
  std::string_view id;
  std::string_view title;
  std::string_view key_url;
  std::string_view env_var;
};

inline constexpr std::array<PiProviderSpec, 9> kPiProviders = {{
    {"deepseek", "Deepseek", "https://platform.deepseek.com/api_keys", "DEEPSEEK_API_KEY"},
    {"moonshotai", "Moonshot AI", "https://platform.moonshot.ai/console/api-keys",
     "MOONSHOT_API_KEY"},
    {"openrouter", "Open Router", "https://openrouter.ai/settings/keys", "OPENROUTER_API_KEY"},
    {"together", "Together AI", "https://api.together.ai/settings/api-keys", "TOGETHER_API_KEY"},
    {"opencode", "OpenCode Zen", "https://opencode.ai/zen", "OPENCODE_API_KEY"},
    {"opencode-go", "OpenCode Go", "https://opencode.ai/go", "OPENCODE_API_KEY"},
    {"xai", "xAI", "https://console.x.ai", "XAI_API_KEY"},
    {"fireworks", "Fireworks AI", "https://fireworks.ai/settings/users/api-keys",
     "FIREWORKS_API_KEY"},
    {"zai", "Z.AI", "https://z.ai/manage-apikey/apikey-list", "ZAI_API_KEY"},
}};

inline constexpr std::string_view kPiEmptyKey = "empty key \u2014 pass a value, or clear the slot instead";

struct PiKeySlot {
  std::string provider;
  std::string title;
  std::string key_url;
  bool stored = false;
  std::string validity;  // "none", "unverified" or "invalid"
  std::string detail;
  bool operator==(const PiKeySlot&) const = default;
};

// The row whose id equals `id` byte for byte.
const PiProviderSpec* pi_provider_spec(std::string_view id);
// Client 404 "Unknown Pi provider '<id>'. Known providers: <the nine ids>."
AppError unknown_pi_provider(std::string_view id);
std::string pi_key_account(std::string_view id);
PiKeySlot grade_pi_slot(const PiProviderSpec& spec, const std::optional<std::string>& stored);

std::vector<PiKeySlot> pi_key_slots();
[[nodiscard]] std::expected<void, AppError> set_pi_provider_key(std::string_view provider,
                                                                std::string_view value);
[[nodiscard]] std::expected<void, AppError> delete_pi_provider_key(std::string_view provider);

}  // namespace zorv::backends
