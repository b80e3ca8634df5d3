#pragma once
// The operations on the turn recovery store (harness_recovery.hpp): staging a finished
// project-chat reply that may hold action markup, and the front end's reconciliation of kept
// replies (list, mark receipts durable, remove, import a reply it kept itself, and the user
// request a reply answered). A reply is named by its locator (project id, thread id, message id),
// completed with the local account owner, the organisation the caller names and the project's
// current created_at, so leftover actions are never reconciled against another account,
// organisation or project life.
//
// Failures throw AppError (stage answers it instead): the store's errors, the error of
// get_project, Client 400 / 404 / 409 / 507 for the refusals. Every change is made to a loaded
// copy and written whole at the end; a failed operation leaves the file as it was.
//
// Threads: any thread. Each operation takes the registry ownership lock, then recovery_lock(),
// and holds both to its end (the caller must hold neither; it may hold the account write). The
// `_in` forms run under the caller's recovery_lock().

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.hpp"
#include "chat/turn_recovery.hpp"
#include "core/error.hpp"
#include "recovery/turn_lease.hpp"

namespace zorv::recovery::harness_recovery {

// Keeps `message`, the reply of the turn holding `lease`, in phase "pending" (or answers the
// record already kept for it). 409 when the account, the organisation or the project life
// changed during the turn.
std::expected<chat::HarnessRecoveryRecord, AppError> stage(
    const ActiveTurnLease& lease, std::string_view thread_id, std::string_view request_id,
    chat::Message message, std::optional<chat::HarnessActionAuthority> authority);

chat::HarnessRecoveryRecord stage_with_authority_in(
    const std::filesystem::path& path, const ProjectIncarnation& incarnation,
    std::string_view thread_id, std::string_view request_id, chat::Message message,
    std::optional<chat::HarnessActionAuthority> authority);

// 409 unless the record's owner, organisation and project life are the current ones; the error
// of get_project when its project is gone. The caller holds the registry ownership lock.
void require_live_record_origin(const chat::HarnessRecoveryRecord& record);

// The records of the local owner in `org_id` whose project life the registry still holds, in
// file order, of both phases.
std::vector<chat::HarnessRecoveryRecord> list_for_current_org(std::string_view org_id);

chat::HarnessRecoveryRecord mark_receipts_durable(std::string_view project_id,
                                                  std::string_view thread_id,
                                                  std::string_view message_id,
                                                  std::string_view org_id);
// Saves the store also when the record was durable already.
chat::HarnessRecoveryRecord mark_receipts_durable_in(
    const std::filesystem::path& path, std::string_view project_id, std::string_view thread_id,
    std::string_view message_id, const std::optional<std::string>& account_owner,
    std::string_view org_id, std::string_view project_created_at, bool require_live_origin);

// Removes a durable record (409 while it is pending).
void remove(std::string_view project_id, std::string_view thread_id, std::string_view message_id,
            std::string_view org_id);

// Takes over a reply the front end kept outside the store, under a request id derived from its
// identity (legacy_request_id), so importing it again finds the same record. With
// `receipts_durable` the reply is staged and marked durable in one write of the store.
chat::HarnessRecoveryRecord import_legacy(std::string_view project_id, std::string_view thread_id,
                                          chat::Message message, bool receipts_durable,
                                          std::string_view org_id);
// "legacy:" and the lower-case hexadecimal SHA-256 of the compact JSON array [owner or null,
// organisation, project, created_at, thread, message id].
std::string legacy_request_id(const ProjectIncarnation& incarnation, std::string_view thread_id,
                              std::string_view message_id);

// The user request the kept reply answered; none without a record or when it kept none.
std::optional<chat::HarnessActionAuthority> action_authority(std::string_view project_id,
                                                             std::string_view thread_id,
                                                             std::string_view message_id,
                                                             std::string_view org_id);

}  // namespace zorv::recovery::harness_recovery
