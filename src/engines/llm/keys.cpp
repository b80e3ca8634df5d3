/*
 * Finds the API key for a model call and tells whether a key counts as the user's own OpenRouter
 * key. active_key walks the sources in a fixed order and returns the first hit, with an empty
 * string standing for the hosted proxy. resolve_local_openrouter_key is stricter: besides finding
 * a key it demands a source marker in the settings that fits that key. The last two functions
 * compare a given key with its answer. Settings and stored secrets are read afresh on each call.
 */
#include "llm/keys.hpp"

#include <array>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/provider_keys.hpp"
#include "account/secret_store.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "llm/hosted.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::llm {

namespace keys_detail {

// A store that cannot be read and a secret that is absent both give none, so callers go on to
// their next source in either case.
std::optional<std::string> read_secret(std::string_view account) {
  auto value = account::get_secret(account);
  if (!value || !*value) return std::nullopt;
  return std::move(**value);
}

std::optional<std::string> read_personal_openrouter_key() {
  auto value = account::get_api_key();
  if (!value || !*value) return std::nullopt;
  return std::move(**value);
}

// The order counts: env_key_for_provider takes the first name with a usable value.
std::vector<std::string_view> env_names(Provider provider) {
  switch (provider) {
    case Provider::OpenRouter: return {"OPENROUTER_API_KEY"};
    case Provider::Anthropic: return {"ANTHROPIC_API_KEY"};
    case Provider::OpenAI: return {"OPENAI_API_KEY"};
    case Provider::Zhipu: return {"ZHIPU_API_KEY", "ZAI_API_KEY", "GLM_API_KEY"};
    case Provider::DeepSeek: return {"DEEPSEEK_API_KEY"};
    case Provider::Moonshot: return {"MOONSHOT_API_KEY", "KIMI_API_KEY"};
    case Provider::XAi: return {"XAI_API_KEY"};
    case Provider::Google: return {"GOOGLE_API_KEY", "GEMINI_API_KEY"};
    case Provider::Mistral: return {"MISTRAL_API_KEY"};
    case Provider::Fireworks: return {"FIREWORKS_API_KEY"};
  }
  return {};
}

// The settings' trimmed non-blank `active_org_id`, else the data root's active organisation.
std::optional<std::string> active_org(const types::Settings& settings) {
  if (settings.active_org_id) {
    const std::string_view id = text::trim(*settings.active_org_id);
    if (!id.empty()) return std::string(id);
  }
  return workspace::active_org_in(fsutil::data_root());
}

// Own keys are allowed unless the settings hold an explicit false for this provider; a missing map
// or entry means yes.
bool own_keys_allowed(const types::Settings& settings, Provider provider) {
  if (!settings.byok_providers) return true;
  auto it = settings.byok_providers->find(std::string(provider.name()));
  return it == settings.byok_providers->end() || it->second;
}

}  // namespace keys_detail

// The organisation " acme " gives the suffix "__acme". A blank slot gives the same name as no
// slot, which is the personal one.
std::string provider_slot(Provider provider, std::optional<std::string_view> slot) {
  std::string account = std::string(provider.name()) + "_api_key";
  if (slot) {
    const std::string_view trimmed = text::trim(*slot);
    if (!trimmed.empty()) account += "__" + std::string(trimmed);
  }
  return account;
}

std::optional<std::string> env_key_for_provider(Provider provider) {
  for (auto name : keys_detail::env_names(provider)) {
    const char* value = std::getenv(std::string(name).c_str());
    // An unusable value does not end the search: with ZHIPU_API_KEY blank and ZAI_API_KEY set to "
    // abc ", the result is "abc".
    if (!value || !text::is_valid_utf8(value)) continue;
    const std::string_view trimmed = text::trim(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> google_ai_access_token() {
  auto stored = keys_detail::read_secret(kGoogleTokensAccount);
  if (!stored) return std::nullopt;
  const auto doc = zorv::json::parse_outside_or_discarded(*stored);
  // Text that does not parse comes back as a discarded value, which is not an object, so this test
  // covers it too.
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("access_token");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const std::string_view token = text::trim(it->get_ref<const std::string&>());
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::string active_key() {
  auto settings = workspace::get_settings_retrying();
  // Failures leave this function as a thrown AppError, unlike the std::expected results used
  // elsewhere here.
  if (!settings) throw std::move(settings.error());
  const Provider provider = Provider::from_str(settings->ai_provider);
  const std::optional<std::string> org = keys_detail::active_org(*settings);
  const bool own_keys = keys_detail::own_keys_allowed(*settings, provider);

  if (own_keys && provider == Provider::Google) {
    if (auto token = google_ai_access_token()) return *token;
  }
  // The organisation's key is looked up even when own keys are switched off, and it comes before
  // the personal key and the environment.
  if (org) {
    if (auto key = keys_detail::read_secret(provider_slot(provider, *org))) return *key;
  }
  if (own_keys) {
    auto key = provider == Provider::OpenRouter ? keys_detail::read_personal_openrouter_key()
                                                : keys_detail::read_secret(provider_slot(provider));
    if (key) return *key;
    if (account::automatic_provider_import_allowed()) {
      if (auto env = env_key_for_provider(provider)) return *env;
    }
  }
  // The empty string is not an error: it tells the caller that no key was found and that the
  // hosted proxy is to be tried.
  if (should_try_hosted_proxy("")) return {};
  // "Sign in again" only where a sign-in is what is missing: an account signed in on this data
  // root before. A workspace no account ever signed in to lacks a key, not a session.
  if (!org || !identity::local_account_owner()) throw AppError::config(std::string(kNoActiveKey));
  throw AppError::client(401, std::string(kSessionUnavailable));
}

// Looks only at stored secrets, not at environment variables or at whether the settings allow own
// keys, so true does not mean that active_key would use the key.
bool stored_provider_key_present(Provider provider, std::optional<std::string_view> org_id) {
  if (provider == Provider::Google && google_ai_access_token()) return true;
  const bool has_org = org_id && !text::trim(*org_id).empty();
  std::optional<std::string> key;
  if (provider == Provider::OpenRouter && !has_org) {
    key = keys_detail::read_personal_openrouter_key();
  } else {
    key = keys_detail::read_secret(provider_slot(provider, org_id));
  }
  return key && !text::trim(*key).empty();
}

std::optional<std::string> resolve_local_openrouter_key(bool only_when_active) {
  // Held until the function returns, so that the settings, the key and its marker are read under
  // one lock. Reading them without it could pair a new key with an old marker.
  const workspace::SettingsLockGuard held = workspace::settings_persistence_lock();
  auto settings = workspace::get_settings_retrying();
  if (!settings) return std::nullopt;
  if (only_when_active && settings->ai_provider != Provider(Provider::OpenRouter).name())
    return std::nullopt;
  const std::optional<std::string> org = keys_detail::active_org(*settings);

  std::optional<std::string> candidate;
  // Set only when the key came from the organisation. If an organisation is active but has no key,
  // the personal key is used and its marker is looked up under kPersonalScope.
  std::optional<std::string> scope_org;
  if (org) {
    auto stored = account::saved_openrouter_key(*org);
    // A failed read ends the search, while a key that is merely absent falls back to the personal
    // one.
    if (!stored) return std::nullopt;
    if (*stored) {
      candidate = std::move(**stored);
      scope_org = org;
    }
  }
  if (!candidate) {
    if (!keys_detail::own_keys_allowed(*settings, Provider::OpenRouter)) return std::nullopt;
    auto stored = account::get_api_key();
    if (!stored || !*stored) return std::nullopt;
    candidate = std::move(**stored);
  }
  if (text::trim(*candidate).empty()) return std::nullopt;

  if (!settings->provider_key_sources) return std::nullopt;
  const std::string scope = scope_org ? *scope_org : std::string(workspace::kPersonalScope);
  auto sources = settings->provider_key_sources->find(scope);
  if (sources == settings->provider_key_sources->end()) return std::nullopt;
  auto marker = sources->second.find(std::string(Provider(Provider::OpenRouter).name()));
  if (marker == sources->second.end()) return std::nullopt;
  const std::optional<std::string_view> marker_org =
      scope_org ? std::optional<std::string_view>(*scope_org) : std::nullopt;
  // The marker is checked against the scope and the key itself, so having an entry in the settings
  // is not enough.
  if (!account::is_local_openrouter_source(marker->second, marker_org, *candidate))
    return std::nullopt;
  return candidate;
}

std::expected<void, AppError> require_local_openrouter_key(std::string_view key) {
  // Passing false accepts the key whichever provider is active. The comparison is exact, without
  // trimming.
  if (auto own = resolve_local_openrouter_key(false); own && *own == key) return {};
  return std::unexpected(AppError::config(std::string(kOwnOpenRouterKeyRequired)));
}

bool unverified_openrouter_key(std::string_view key) {
  // A key in another format matters only while OpenRouter is the active provider; if the provider
  // cannot be read, the answer is false.
  if (!is_openrouter_format_key(key)) {
    auto provider = active_provider();
    if (!provider || *provider != Provider::OpenRouter) return false;
  }
  // Passing true gives none when another provider is active, so a key in OpenRouter format then
  // counts as unverified.
  auto own = resolve_local_openrouter_key(true);
  return !own || *own != key;
}

}  // namespace zorv::llm
