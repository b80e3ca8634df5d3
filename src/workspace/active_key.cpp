/*
 * Tries the active organisation's key slot, then the personal one, and throws once both are ruled
 * out. The normalised provider name drives the table check, the slot names and the own-key lookup.
 */
#include "workspace/active_key.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "account/secret_store.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::llm {

namespace {

// Providers whose keys the secret store keeps, each under "<name>_api_key".
constexpr std::array<std::string_view, 10> kProviders = {
    "openrouter", "anthropic", "openai",  "google",  "xai",
    "deepseek",   "moonshot",  "zhipu",   "mistral", "fireworks"};

// A failed read, an absent secret and a blank one all become nullopt, so the caller moves on to
// the next slot. A key that passes is returned untrimmed.
std::optional<std::string> stored(std::expected<std::optional<std::string>, AppError> read) {
  if (!read || !*read || text::trim(**read).empty()) return std::nullopt;
  return std::move(**read);
}

}  // namespace

std::string active_key() {
  auto settings = workspace::get_settings_retrying();
  if (!settings) throw std::move(settings.error());
  const std::string provider = text::to_ascii_lowercase(text::trim(settings->ai_provider));
  if (std::find(kProviders.begin(), kProviders.end(), provider) == kProviders.end()) {
    throw AppError::config(std::string(kNoActiveKey));
  }
  // With provider "openai" and organisation "o1", the slots are "openai_api_key__o1", then
  // "openai_api_key".
  const std::string account = provider + "_api_key";

  std::optional<std::string> org;
  if (settings->active_org_id && !text::trim(*settings->active_org_id).empty()) {
    org = std::string(text::trim(*settings->active_org_id));
  } else {
    org = workspace::active_org_in(fsutil::data_root());
  }
  if (org) {
    if (auto key = stored(account::get_secret(account + "__" + *org))) return *key;
  }

  // Own keys are allowed unless the map holds false for this provider; a missing map or entry
  // leaves them on. The organisation's key above is not subject to this.
  bool own_keys = true;
  if (settings->byok_providers) {
    if (auto it = settings->byok_providers->find(provider); it != settings->byok_providers->end())
      own_keys = it->second;
  }
  if (own_keys) {
    auto key = provider == "openrouter" ? stored(account::get_api_key())
                                        : stored(account::get_secret(account));
    if (key) return *key;
  }
  throw AppError::config(std::string(kNoActiveKey));
}

}  // namespace zorv::llm
