/*
 * Turns a chat request and records already loaded into the small answers that the turn command
 * acts on. Nothing is kept here between calls; the one lasting effect is a cancel registration,
 * which lives in the admission registry until its guard goes. The checks receive the load's result
 * as an expected and look at its error first, so a failed load is never mistaken for a plain "no".
 * Errors thrown by the key lookup are brought into the same form, which lets the steps be chained.
 */
#include "app/chat_turn_values.hpp"

#include <algorithm>

#include "agent/page_scope.hpp"
#include "chat/chat_request.hpp"
#include "core/ids.hpp"
#include "llm/hosted.hpp"
#include "llm/keys.hpp"
#include "workspace/scope_overlay.hpp"

namespace zorv::app {

namespace {

bool turn_values_same_org(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// The pointer refers into the given registry and is valid only while that registry lives
// unchanged; null means no client has the id.
const types::Client* turn_values_find_client(const types::Registry& registry, std::string_view id) {
  const auto it = std::find_if(registry.clients.begin(), registry.clients.end(),
                               [&](const types::Client& c) { return c.id == id; });
  return it == registry.clients.end() ? nullptr : &*it;
}

}  // namespace

std::vector<chat::PlanStep> default_plan() { return chat::fallback_plan(); }

std::string request_id_or_new(const std::optional<std::string>& request_id) {
  return request_id ? *request_id : ids::uuid_v4();
}

std::optional<CancelGuard> register_turn_cancel(const std::optional<std::string>& request_id,
                                                ChatCancelFlag flag) {
  // Without an id no cancel command could name the turn, so the flag is simply not entered in the
  // registry.
  if (!request_id) return std::nullopt;
  return register_chat_cancel(*request_id, std::move(flag));
}

std::expected<std::string, AppError> recovery_thread_id(const chat::ChatRequest& request) {
  if (!request.thread_id)
    return std::unexpected(AppError::client(400, std::string(kMissingRecoveryThreadId)));
  return *request.thread_id;
}

std::expected<std::string, AppError> recovery_request_id(const chat::ChatRequest& request) {
  if (!request.request_id)
    return std::unexpected(AppError::client(400, std::string(kMissingRecoveryRequestId)));
  return *request.request_id;
}

std::optional<chat::HarnessActionAuthority> action_authority(const chat::ChatRequest& request) {
  // Tests presence, not content: an empty user request still yields an authority.
  if (!request.user_request) return std::nullopt;
  std::vector<std::string> earlier;
  // Collects the user messages alone, since earlier assistant text must not count as something the
  // user asked for.
  for (const chat::Message& m : request.history)
    if (m.role == "user") earlier.push_back(m.content);
  chat::HarnessActionAuthority authority;
  authority.user_request = agent::effective_request(*request.user_request, earlier);
  authority.turn_kind = request.turn_kind;
  if (!request.auto_route) authority.model = request.model;
  return authority;
}

std::optional<std::string> hook_project_id(const std::optional<std::string>& focus_project_id,
                                           std::string_view context_id) {
  if (focus_project_id) return focus_project_id;
  // Ids with a colon name another kind of context. "client:c1" therefore gives none, while a plain
  // "p1" is returned as the project id.
  if (context_id == "home" || context_id.find(':') != std::string_view::npos) return std::nullopt;
  return std::string(context_id);
}

std::expected<HomeFocus, AppError> home_focus(std::string_view focus) {
  for (std::string_view kind : {std::string_view("project"), std::string_view("client")}) {
    // The size test comes first so that the read at the colon's position stays inside the text.
    // Only the first colon splits: "client:a:b" has its colon at index 6 and gives the kind
    // "client" with the id "a:b".
    if (focus.size() > kind.size() && focus.substr(0, kind.size()) == kind &&
        focus[kind.size()] == ':')
      return HomeFocus{std::string(kind), std::string(focus.substr(kind.size() + 1))};
  }
  return std::unexpected(AppError::client(400, std::string(kInvalidHomeFocus)));
}

std::expected<bool, AppError> project_belongs(const LoadedProject& project,
                                              const std::optional<std::string>& org_id) {
  if (!project) return std::unexpected(project.error());
  return turn_values_same_org(project->org_id, org_id);
}

std::expected<bool, AppError> client_belongs(const LoadedRegistry& registry,
                                             std::string_view client_id,
                                             const std::optional<std::string>& org_id) {
  if (!registry) return std::unexpected(registry.error());
  const types::Client* client = turn_values_find_client(*registry, client_id);
  // An unknown client and one of another organisation give the same false, so the caller cannot
  // tell them apart from this answer; client_exists below ignores the organisation.
  return client != nullptr && turn_values_same_org(client->org_id, org_id);
}

std::expected<bool, AppError> client_exists(const LoadedRegistry& registry,
                                            std::string_view client_id) {
  if (!registry) return std::unexpected(registry.error());
  return turn_values_find_client(*registry, client_id) != nullptr;
}

std::expected<bool, AppError> talent_exists(const LoadedRegistry& registry,
                                            std::string_view talent_id) {
  if (!registry) return std::unexpected(registry.error());
  return std::any_of(registry->talents.begin(), registry->talents.end(),
                     [&](const types::Talent& t) { return t.id == talent_id; });
}

std::expected<std::vector<std::string>, AppError> memory_sharing_clients(
    const LoadedRegistry& registry, const std::optional<std::string>& org_id) {
  if (!registry) return std::unexpected(registry.error());
  std::vector<std::string> ids;
  for (const types::Client& c : registry->clients) {
    // Clients of other organisations are skipped before their scope is looked up, so their sharing
    // switch plays no part.
    if (!turn_values_same_org(c.org_id, org_id)) continue;
    if (scopes::scope_for_tracked("client:" + c.id).scope.overlays.memory_shared)
      ids.push_back(c.id);
  }
  return ids;
}

std::expected<ProviderKey, AppError> provider_with_key(
    const std::expected<llm::Provider, AppError>& provider) {
  // A provider error returns before the key is read, so the caller sees the first failure and not
  // a missing key that follows from it.
  if (!provider) return std::unexpected(provider.error());
  try {
    return ProviderKey{*provider, llm::active_key()};
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
}

std::expected<void, AppError> own_key_for_restricted_model(
    const std::expected<ProviderKey, AppError>& provider_key, std::string_view model) {
  // Tested before the pair is opened; with both values in hand, the verdict on the model is left
  // entirely to the provider layer.
  if (!provider_key) return std::unexpected(provider_key.error());
  return llm::require_dorez_byok(provider_key->first, provider_key->second, model);
}

}  // namespace zorv::app
