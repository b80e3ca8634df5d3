#pragma once
// The rules that decide whether a model call goes through the maker's hosted chat proxy, and
// which models it never serves. No state of their own; each call reads the settings, the
// registry and the session anew. Threads: any (they block on file reads).

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "llm/provider.hpp"

namespace zorv::llm {

inline constexpr std::string_view kDorezNeedsOwnKey =
    "Connect or save your own OpenRouter key in Settings \u2192 AI models to use this model. "
    "Zorv-hosted access is not available yet.";

// The signed-in session the hosted proxy is called with: the sync server's base address and the
// bearer token (never logged).
struct HostedSession {
  std::string base_url;
  std::string token;
};

// Answers the cloud sync configuration when it can be built right now (server address and a
// usable signed-in session), else none. Filled at start-up; unset, it answers none.
using SyncConfigSlot = std::function<std::optional<HostedSession>()>;
void set_sync_config_slot(SyncConfigSlot slot);
// True when a sync configuration source is set.
bool sync_config_slot_installed();
std::optional<HostedSession> hosted_session();

// Success unless the model is a dorez model and the call is not OpenRouter with the user's own
// saved OpenRouter key (byte for byte); then Config kDorezNeedsOwnKey.
[[nodiscard]] std::expected<void, AppError> require_dorez_byok(Provider provider,
                                                               std::string_view key,
                                                               std::string_view model);
// False unless an organisation is active and sync is configured; then true for a blank key, a
// Fireworks-format key, or an unverified OpenRouter key.
bool should_try_hosted_proxy(std::string_view key);
// The provider a turn's model calls go to with `key`: OpenRouter on the hosted route, else
// `configured` as the key's format corrects it (an OpenRouter key set for Anthropic or OpenAI).
Provider turn_provider(Provider configured, std::string_view key);
// True when a failed hosted attempt is to go on along the direct provider path with `key`:
// never for a blank or unverified key; for Server 404/503, Client 403/422, Network and Config
// errors; otherwise when the error's text names OPENROUTER or FIREWORKS.
bool hosted_proxy_fallback(const AppError& error, std::string_view key);

}  // namespace zorv::llm
