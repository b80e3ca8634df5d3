#pragma once
// Provider keys for model calls: which key a call uses (active_key), where keys are stored, the
// environment fall-back, the Google sign-in token, and whether a key is the user's own
// OpenRouter key saved on this machine (as opposed to one that came with the workspace).
//
// Nothing is cached: every call reads the settings file and the secret store again. A secret
// that cannot be read counts as missing and is never reported.
// Threads: any. Only resolve_local_openrouter_key takes a lock, the settings persistence lock,
// for its whole run; a thread that already holds that lock must not call it (nor the functions
// below that use it: require_local_openrouter_key, unverified_openrouter_key).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.hpp"

namespace zorv::llm {

inline constexpr std::string_view kNoActiveKey =
    "No AI key for the selected provider. Open Settings \u2192 AI models.";
inline constexpr std::string_view kSessionUnavailable =
    "zorv_session_unavailable: Your Zorv session is unavailable. Sign in again to reconnect this "
    "workspace, then retry.";
inline constexpr std::string_view kOwnOpenRouterKeyRequired =
    "Connect or save your own OpenRouter key in Settings \u2192 AI models to use direct AI access.";
inline constexpr std::string_view kGoogleTokensAccount = "google_ai_tokens";

// The key of the active provider. Empty means: no own key, go through the hosted proxy.
// Throws AppError: the settings reader's error; Config kNoActiveKey without an active
// organisation or when no account ever signed in on this data root; Client 401
// kSessionUnavailable when an account did and its session cannot serve.
std::string active_key();

// "<provider>_api_key", or "<provider>_api_key__<trimmed slot>" for a non-blank slot.
std::string provider_slot(Provider provider, std::optional<std::string_view> slot = std::nullopt);
// The provider's environment variables in order; the first set, valid and non-blank, trimmed.
std::optional<std::string> env_key_for_provider(Provider provider);
// The trimmed "access_token" of the stored Google sign-in tokens, if any.
std::optional<std::string> google_ai_access_token();
// Whether a non-blank key is stored for the provider (organisation slot with an organisation).
bool stored_provider_key_present(Provider provider, std::optional<std::string_view> org_id);

// The OpenRouter key of the active scope that the user saved on this machine (its source
// marker proves it), as stored. With `only_when_active`, none unless `ai_provider` is exactly
// "openrouter".
std::optional<std::string> resolve_local_openrouter_key(bool only_when_active);
// Success only when the saved own key equals `key` byte for byte; else Config
// kOwnOpenRouterKeyRequired.
[[nodiscard]] std::expected<void, AppError> require_local_openrouter_key(std::string_view key);
// True for a key that cannot be shown to be the user's own saved OpenRouter key: an
// OpenRouter-format key, or any key while OpenRouter is the active provider, that differs from
// it.
bool unverified_openrouter_key(std::string_view key);

}  // namespace zorv::llm
