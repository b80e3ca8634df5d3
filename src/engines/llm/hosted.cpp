/*
 * Chooses between the hosted proxy and the direct provider path, and says when a failed hosted
 * call may go on directly. The choice combines the active organisation, a session from the
 * installed source and the form of the key; the turn's provider follows from it. The source sits
 * in a global slot behind a mutex, and the session is asked for anew at each decision.
 */
#include "llm/hosted.hpp"

#include <memory>
#include <mutex>

#include "core/text.hpp"
#include "llm/keys.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::llm {

namespace hosted_detail {

std::mutex g_slot_mu;
std::shared_ptr<const SyncConfigSlot> g_sync_config_slot;

}  // namespace hosted_detail

std::optional<HostedSession> hosted_session() {
  std::shared_ptr<const SyncConfigSlot> slot;
  {
    std::lock_guard lk(hosted_detail::g_slot_mu);
    // Copying the pointer lets the source run outside the lock: a slow one blocks nobody, one that
    // calls back into these functions cannot deadlock, and replacing it meanwhile does not destroy
    // it mid-call.
    slot = hosted_detail::g_sync_config_slot;
  }
  if (!slot || !*slot) return std::nullopt;
  return (*slot)();
}

void set_sync_config_slot(SyncConfigSlot slot) {
  // An empty function is stored as null, so that sync_config_slot_installed reports it as not set.
  auto next = slot ? std::make_shared<const SyncConfigSlot>(std::move(slot)) : nullptr;
  std::lock_guard lk(hosted_detail::g_slot_mu);
  hosted_detail::g_sync_config_slot = std::move(next);
}

bool sync_config_slot_installed() {
  std::lock_guard lk(hosted_detail::g_slot_mu);
  return hosted_detail::g_sync_config_slot != nullptr;
}

std::expected<void, AppError> require_dorez_byok(Provider provider, std::string_view key,
                                                 std::string_view model) {
  if (!is_dorez_model(model)) return {};
  if (provider == Provider::OpenRouter) {
    if (auto own = resolve_local_openrouter_key(true); own && *own == key) return {};
  }
  return std::unexpected(AppError::config(std::string(kDorezNeedsOwnKey)));
}

bool should_try_hosted_proxy(std::string_view key) {
  if (!workspace::active_org_in(fsutil::data_root())) return false;
  if (!hosted_session()) return false;
  const std::string_view trimmed = text::trim(key);
  if (trimmed.empty()) return true;
  if (trimmed.starts_with(kFireworksKeyPrefix)) return true;
  return unverified_openrouter_key(trimmed);
}

Provider turn_provider(Provider configured, std::string_view key) {
  return should_try_hosted_proxy(key) ? Provider(Provider::OpenRouter)
                                      : effective_provider(configured, key);
}

bool hosted_proxy_fallback(const AppError& error, std::string_view key) {
  // The key is judged before the error, since no error makes the direct path usable without a key
  // for it. A Server 500 then falls through to the text search at the end.
  if (text::trim(key).empty()) return false;
  if (unverified_openrouter_key(key)) return false;
  if (const auto* s = error.get<app_error::Server>(); s && (s->status == 404 || s->status == 503))
    return true;
  if (const auto* c = error.get<app_error::Client>(); c && (c->status == 403 || c->status == 422))
    return true;
  if (error.is<app_error::Network>() || error.is<app_error::Config>()) return true;
  const std::string& shown = error.message();
  return shown.find("OPENROUTER") != std::string::npos || shown.find("FIREWORKS") != std::string::npos;
}

}  // namespace zorv::llm
