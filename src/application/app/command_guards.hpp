#pragma once
// Guards of the commands that change account-scoped data. A guard opens an account write
// (account_boundary::AccountWrite) for the generation the front end saw and then checks that
// the organisation it acted in, or the project it names, still belongs to the active
// organisation. On success the caller owns the open write and must keep it until its last store
// call has returned; on failure the guard has already released any write it opened.
//
// Organisation ids are compared byte for byte (no trimming, no case folding). The active
// organisation is read after the write is open, so an account transition that starts later
// waits for the command. The guards take no lock of their own and log nothing. Any thread may
// call them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "memory/distill_lock.hpp"
#include "registry/origin_guards.hpp"
#include "store/account_boundary.hpp"

namespace zorv::app {

class Args;
using account_boundary::AccountWrite;

inline constexpr std::string_view kActiveWorkspaceChanged =
    "The active workspace changed before this operation completed.";
// The project-origin guards live beside the registry so that stores below src/app can run them.
using registry::begin_active_project_command_at;
using registry::begin_project_origin_command_at;
using registry::kSessionWorkspaceChanged;
inline constexpr std::string_view kConversationWorkspaceChanged =
    "The conversation workspace changed before this operation completed.";

// Checks a given expected organisation id as a path segment (no write is opened when it is not
// one), opens the write for `expected_generation` and requires the active organisation to equal
// the expected one (both absent, or both present and equal). Refusals: the path-segment error,
// the account boundary's Config error, Client 403 kActiveWorkspaceChanged.
[[nodiscard]] std::expected<AccountWrite, AppError> begin_account_origin_command_at(
    std::uint64_t expected_generation, std::optional<std::string_view> expected_org_id);

// For the chat commands of one chat context ("home", "client:<id>", "talent:<id>" or a project
// id): opens the write for `expected_generation` (the current generation when absent), then
// reads the active organisation and the context's owner (chat_sync::resolve_context_org; an
// owner that cannot be resolved counts as none). "home" needs an expected organisation equal to
// the active one and to the owner; any other context needs its owner equal to the active
// organisation (both absent, or equal) and, when an expected organisation is given, the active
// one present and equal to it. Refusals: the account boundary's Config error, Client 403
// kConversationWorkspaceChanged.
[[nodiscard]] std::expected<AccountWrite, AppError> begin_chat_context_command(
    std::string_view context_id, std::optional<std::uint64_t> expected_generation,
    std::optional<std::string_view> expected_org_id);

// begin_project_origin_command_at for a command whose parameters hold projectId first,
// expectedAccountGeneration at `generation_at` and the optional expectedOrgId right after it; the
// write is opened or the refusal thrown. While an organisation is active, an absent
// expectedOrgId is the caller's omission rather than a change of workspace: the call is rejected
// as a missing argument (Args::reject_missing) before anything is opened.
AccountWrite origin_guard(const Args& args, std::size_t generation_at);

inline constexpr std::string_view kTrashedProjectNotFound = "Trashed project not found";

// For commands on a trashed project: the account-origin guard, then the project id as a path
// segment, then the trashed copy's "project.json" (trash/<id>/project.json, read with recovery
// from its backups) must exist (Client 404 kTrashedProjectNotFound; an unreadable file is its
// read error) and belong to the active organisation (Client 403). The registry is not read.
[[nodiscard]] std::expected<AccountWrite, AppError> begin_trashed_project_origin_command_at(
    std::string_view project_id, std::uint64_t expected_generation,
    std::optional<std::string_view> expected_org_id);

// begin_account_origin_command_at(expected_generation, expected_org_id), then the client (or
// talent) must exist and belong to that organisation (registry clients::require_client_in_org,
// talent::require_talent_in_org: the path-segment error, Client 404, Client 403). A failed check
// releases the write before its error is answered.
[[nodiscard]] std::expected<AccountWrite, AppError> begin_client_origin_command(
    std::string_view client_id, std::uint64_t expected_generation, std::string_view expected_org_id);
[[nodiscard]] std::expected<AccountWrite, AppError> begin_talent_origin_command(
    std::string_view talent_id, std::uint64_t expected_generation, std::string_view expected_org_id);
// For a command on a brain, which a client or a talent owns: as begin_client_origin_command when
// a client has the id, else as begin_talent_origin_command; Client 404 "No client or talent <id>
// found" when neither has it.
[[nodiscard]] std::expected<AccountWrite, AppError> begin_brain_entity_origin_command(
    std::string_view entity_id, std::uint64_t expected_generation, std::string_view expected_org_id);

// The client's entity lock (memory::distill_lock) for the whole of one brand analysis: the lock is
// waited for first (acquire_until with `cancel`; no account write is open meanwhile), then
// begin_client_origin_command and brand_analyzer::require_active_client_dir run, and the write
// is ended before the holder is answered. Refusals: those of the two checks (the lock released
// first), Network "request cancelled" when `cancel` ends the wait. Blocks the calling thread.
[[nodiscard]] std::expected<memory::DistillHolder, AppError> lock_brand_client_lifetime(
    std::string_view client_id, std::uint64_t expected_generation, std::string_view expected_org_id,
    const CancelToken& cancel = CancelToken::never());

// The open write of a guard, or its refusal thrown: command handlers answer a thrown AppError.
inline AccountWrite opened(std::expected<AccountWrite, AppError> guard) {
  if (!guard) throw std::move(guard.error());
  return std::move(*guard);
}

// An optional argument text as the optional view the guards and stores take.
inline std::optional<std::string_view> view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace zorv::app
