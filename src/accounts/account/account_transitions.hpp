#pragma once
// Account transitions: the switch of the active organisation, the store of a new signed-in
// session (archiving the previous user's data and credentials when another user signs in),
// sign-out, the local reset, and the reset of the account preferences in the settings.
//
// Every transition takes settings_command_lock(), advances the account generation as soon as it
// begins (also when it fails later; the generation never moves back) and runs the quiescing
// sequence before it touches account data. The organisation switch and the session store are
// checked against the caller's expected generation; sign-out and the reset are unconditional.
//
// Failure: std::expected with AppError; the texts are the user-facing messages. No secret value
// appears in an error or a log line.
// Threads: any thread but the event loop's: these block while running work stops and while
// account-scoped writes end. A thread that holds an AccountWrite must not call them.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "store/account_archive.hpp"
#include "store/account_boundary.hpp"

namespace zorv::account {

using AccountStatus = std::expected<void, AppError>;

inline constexpr std::string_view kSessionAccount = "zorv_session";
inline constexpr std::string_view kSyncTokenAccount = "sync_token";
inline constexpr std::string_view kWorkspaceNotFound = "Workspace not found";
inline constexpr std::string_view kSessionMissingUserId = "session is missing a valid user_id";

// ACCOUNT_PREFERENCE_KEYS: the settings keys reset to their defaults, in this order.
inline constexpr std::array<std::string_view, 53> kAccountPreferenceKeys = {
    "theme",
    "accent_color",
    "font_size",
    "reduce_motion",
    "notify_complete",
    "notify_approval",
    "notify_question",
    "default_model",
    "auto_route",
    "enable_planning",
    "temperature",
    "web_search",
    "enable_thinking",
    "reasoning_effort",
    "custom_system_prompt",
    "preferred_language",
    "role_or_title",
    "keyboard_shortcuts",
    "confirm_deletes",
    "auto_cleanup_days",
    "per_task_models",
    "ai_provider",
    "prompt_improve",
    "auto_pin_renders",
    "client_simple_view",
    "talent_simple_view",
    "looks_simple_view",
    "explore_grid_density",
    "team_rail_hidden",
    "budgets",
    "surface_tours",
    "tour_seen",
    "intro_seen",
    "onboarding_identity_complete",
    "last_seen_version",
    "active_org_id",
    "user_name",
    "user_first_name",
    "user_last_name",
    "user_avatar",
    "user_avatar_orb",
    "installed_skills",
    "custom_skills",
    "disabled_plugins",
    "consented_plugins",
    "mcp_servers",
    "mcp_disabled_tools",
    "workspace_powers",
    "subscription_providers",
    "subscription_models",
    "byok_providers",
    "telemetry_crash_opt_out",
    "telemetry_analytics_opt_out",
};

// None passes; otherwise the id must be a safe path segment and the id of one organisation of
// the registry, else Client 404 "Workspace not found".
[[nodiscard]] AccountStatus validate_active_org_selection(std::optional<std::string_view> org_id);

// The session's top-level string `user_id` exactly as stored; none for text that is no JSON, a
// missing or non-string member, or a blank string.
std::optional<std::string> session_user_id(std::string_view session);

// Rolls the archive back and answers `failure`, or Config "account transition failed (<failure>);
// account data rollback failed (<rollback error>)" when the rollback fails too.
AppError rollback_account_archive(fsutil::AccountArchiveTransaction&& archive, AppError failure);

// What a crash or a failure left half done, put right in the order start-up follows too: an
// interrupted MCP configuration change is restored first (the restore may write secrets back),
// then an interrupted sign-out is finished, so nothing written after it is one of the files it
// removes. Every transition runs this once its quiescing is done and before it changes
// anything; the caller holds settings_command_lock() and the transition.
[[nodiscard]] AccountStatus finish_interrupted_account_changes();

// For a command that changes credentials while a sign-out that stopped before its end is still
// pending: a transition for `expected_generation` in which the old account's work stops and the
// interrupted changes are finished (finish_interrupted_account_changes), so that nothing the
// command writes is one of the files the sign-out removes and nothing of the signed-out account
// outlives it. The command then writes under the transition. The caller holds
// settings_command_lock() and no account write. Refusals: the transition's, then the quiescing's
// and the recoveries'.
[[nodiscard]] std::expected<account_boundary::AccountTransition, AppError>
begin_transition_finishing_sign_out(std::uint64_t expected_generation);

// Reads the settings, sets `active_org_id` (possibly none) and saves them.
[[nodiscard]] AccountStatus switch_active_org_with(std::optional<std::string_view> org_id);
// The quiescing sequence for `generation` with `kill_reason`, finish_interrupted_account_changes,
// then `persist`.
[[nodiscard]] AccountStatus persist_active_org_after_quiescing_with(
    std::uint64_t generation, std::string_view kill_reason,
    const std::function<AccountStatus()>& persist);

// Makes `org_id` (or none) the active organisation; answers the account generation after the
// call: the expected one when the selection is unchanged (nothing stopped or saved), else the
// new one. An unknown id or a stale generation leaves the generation as it was.
[[nodiscard]] std::expected<std::uint64_t, AppError> switch_active_org(
    std::optional<std::string_view> org_id, std::uint64_t expected_generation);

// Stores a new signed-in session (already trimmed and not empty). When it belongs to another
// user than the one whose data is on disk, the previous account's data and credentials are
// archived first; a failure leaves the previous account whole. A sign-out that stopped before
// its end is finished first, in a transition.
[[nodiscard]] AccountStatus persist_account_session(std::string_view session,
                                                    std::uint64_t expected_generation);

// Resets the account preferences of the settings file to their defaults, clears `user_id` and
// `provider_key_sources` and sets `offline_ready_ok` to false; device settings stay. Nothing is
// written when any step fails. The caller holds settings_command_lock() and a transition.
[[nodiscard]] AccountStatus clear_account_scoped_settings();

// Removes every stored credential as one recoverable step (sign_out_journal.hpp); answers the
// number of secret files removed. A failure names what is left, which the next start removes.
[[nodiscard]] std::expected<std::size_t, AppError> sign_out_local();

// Archives the account's data (for `owner`, else the owner marker; a blank choice gives no
// owner), resets the account preferences, removes every credential and the owner marker.
[[nodiscard]] std::expected<fsutil::AccountResetReport, AppError> reset_local_account_data(
    const std::optional<std::string>& owner);

}  // namespace zorv::account
