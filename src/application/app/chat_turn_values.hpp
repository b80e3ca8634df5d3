#pragma once
// The values that the chat turn command derives from its request before and around the turn:
// the default plan, the request id default, the cancel registration, the recovery ids, the
// action authority recorded for crash recovery, the project id of the turn hooks, the Home
// focus, the membership checks of a focus or context entity, the clients whose memory is shared
// with Home, and the provider and key checks.
//
// Plain functions without state; the checks take what the command loaded (a registry, a
// project, a provider, or the load's error) and pass a load error on unchanged. Organisation
// ids compare byte for byte, both absent counting as equal. Any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/chat_turn_admission.hpp"
#include "chat/plan.hpp"
#include "chat/turn_recovery.hpp"
#include "core/error.hpp"
#include "llm/provider.hpp"
#include "types/registry.hpp"

namespace zorv::chat {
struct ChatRequest;
}

namespace zorv::app {

inline constexpr std::string_view kMissingRecoveryThreadId =
    "Project chat is missing its stable recovery thread id.";
inline constexpr std::string_view kMissingRecoveryRequestId =
    "Project chat is missing its stable recovery request id.";
inline constexpr std::string_view kInvalidHomeFocus = "Invalid Home focus";

// One step: 1, "Respond to the user's request", "auto", "pending".
std::vector<chat::PlanStep> default_plan();

// The request id, or a fresh version-4 UUID when there is none.
std::string request_id_or_new(const std::optional<std::string>& request_id);

// With a request id: registers `flag` under it and answers the guard, which the command keeps
// for the whole turn. Without one: nothing is registered.
std::optional<CancelGuard> register_turn_cancel(const std::optional<std::string>& request_id,
                                                ChatCancelFlag flag);

// The request's thread id / request id; Client 400 with the texts above when absent.
[[nodiscard]] std::expected<std::string, AppError> recovery_thread_id(
    const chat::ChatRequest& request);
[[nodiscard]] std::expected<std::string, AppError> recovery_request_id(
    const chat::ChatRequest& request);

// With a user request: its effective request over the history's user messages (in history
// order), the request's turn kind, and its model unless the request is auto-routed. Without
// one: none.
std::optional<chat::HarnessActionAuthority> action_authority(const chat::ChatRequest& request);

// The focus's project id when given; else the context id unless it is "home" or holds a ":".
std::optional<std::string> hook_project_id(const std::optional<std::string>& focus_project_id,
                                           std::string_view context_id);

// A Home focus split into its kind ("project" or "client") and id; any other focus is
// Client 400 kInvalidHomeFocus.
struct HomeFocus {
  std::string kind;
  std::string id;
  bool operator==(const HomeFocus&) const = default;
};
[[nodiscard]] std::expected<HomeFocus, AppError> home_focus(std::string_view focus);

using LoadedRegistry = std::expected<types::Registry, AppError>;
using LoadedProject = std::expected<types::Project, AppError>;

[[nodiscard]] std::expected<bool, AppError> project_belongs(const LoadedProject& project,
                                                            const std::optional<std::string>& org_id);
[[nodiscard]] std::expected<bool, AppError> client_belongs(const LoadedRegistry& registry,
                                                           std::string_view client_id,
                                                           const std::optional<std::string>& org_id);
[[nodiscard]] std::expected<bool, AppError> client_exists(const LoadedRegistry& registry,
                                                          std::string_view client_id);
[[nodiscard]] std::expected<bool, AppError> talent_exists(const LoadedRegistry& registry,
                                                          std::string_view talent_id);

// The ids of the registry's clients of the request's organisation whose scope "client:<id>"
// has memory sharing switched on, in registry order.
[[nodiscard]] std::expected<std::vector<std::string>, AppError> memory_sharing_clients(
    const LoadedRegistry& registry, const std::optional<std::string>& org_id);

// (provider, active_key()); the first error is passed on.
using ProviderKey = std::pair<llm::Provider, std::string>;
[[nodiscard]] std::expected<ProviderKey, AppError> provider_with_key(
    const std::expected<llm::Provider, AppError>& provider);

// require_dorez_byok of the pair and the model; the pair's error is passed on.
[[nodiscard]] std::expected<void, AppError> own_key_for_restricted_model(
    const std::expected<ProviderKey, AppError>& provider_key, std::string_view model);

}  // namespace zorv::app
