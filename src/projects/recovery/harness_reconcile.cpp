/*
 * Keeps AI replies in a recovery store until their receipts are durable: a reply is staged as
 * pending, marked receipts-durable, and only then may be removed. The entry points that use
 * recovery_path() take the registry ownership lock first and the recovery lock second, and check
 * the request against the current account, workspace and project. They then load the whole store,
 * and those that change it edit that copy and save it back. The functions that are given a path
 * take no lock, so their callers must hold the recovery lock from load to save. Errors travel as
 * thrown AppError values, which stage alone turns into a returned error.
 */
#include "recovery/harness_reconcile.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "recovery/harness_recovery.hpp"
#include "recovery/internal/incarnations.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"

namespace zorv::recovery::harness_recovery {

namespace fs = std::filesystem;

namespace {

using chat::HarnessRecoveryRecord;
using internal::holds;
using internal::refuse;

constexpr std::string_view kThreadInvalid = "The harness recovery thread id is invalid.";
constexpr std::string_view kRequestInvalid = "The harness recovery request id is invalid.";
constexpr std::string_view kChangedBeforeStaging =
    "The account, workspace, or project changed before this AI reply could be retained.";
constexpr std::string_view kOriginChanged =
    "The account or workspace changed while this AI reply was being reconciled.";
constexpr std::string_view kIncarnationChanged =
    "The project incarnation changed while this AI reply was being reconciled.";
constexpr std::string_view kListOrgChanged =
    "The workspace changed before harness recovery could be listed.";
constexpr std::string_view kLegacyElsewhere =
    "The legacy AI reply does not belong to the current project incarnation.";
constexpr std::string_view kReplyOtherRequest =
    "That recovery reply is already bound to another AI request.";
constexpr std::string_view kAuthorityChanged =
    "The original request for this AI reply cannot be changed.";
constexpr std::string_view kDurableReplaced =
    "A receipts-durable recovery reply cannot be replaced.";
constexpr std::string_view kRemovePending =
    "Harness recovery cannot be removed before its receipts are durable.";

// Read anew on each call, so a check sees the account as it is now and not as it was when a
// request began.
std::optional<std::string> local_owner() {
  return identity::local_account_owner_in(fsutil::data_root());
}

}  // namespace

// Compares the incarnation held by the lease with the present account, workspace and project, then
// stages the reply. Both locks stay held until the store is saved, so code that takes the
// ownership lock cannot change the project between the check and the write.
std::expected<HarnessRecoveryRecord, AppError> stage(
    const ActiveTurnLease& lease, std::string_view thread_id, std::string_view request_id,
    chat::Message message, std::optional<chat::HarnessActionAuthority> authority) {
  try {
    const ProjectIncarnation& inc = lease.incarnation();
    const registry::RegistryOwnership owned = registry::lock_registry_ownership();
    const types::Project project = registry::get_project(inc.project_id);
    if (!current_owner_matches(inc.account_owner) || !current_org_matches(inc.org_id) ||
        !holds(project, inc)) {
      refuse(409, kChangedBeforeStaging);
    }
    std::lock_guard lock(recovery_lock());
    return stage_with_authority_in(recovery_path(), inc, thread_id, request_id,
                                   std::move(message), std::move(authority));
  } catch (AppError& e) {
    // Only AppError becomes a returned error; an exception of another type passes through to the
    // caller.
    return std::unexpected(std::move(e));
  }
}

namespace {

// The record a staging keeps, checked before any file is read.
HarnessRecoveryRecord staged_record(const ProjectIncarnation& incarnation,
                                    std::string_view thread_id, std::string_view request_id,
                                    chat::Message message,
                                    std::optional<chat::HarnessActionAuthority> authority) {
  if (!is_identifier(thread_id)) refuse(400, kThreadInvalid);
  if (!is_identifier(request_id)) refuse(400, kRequestInvalid);
  HarnessRecoveryRecord staged;
  // The key is built while the message is still whole, because it takes message.id and the message
  // is moved away below. The project's creation time is part of the key, which keeps replies of
  // two projects that used the same id apart.
  staged.key = chat::HarnessRecoveryKey{incarnation.account_owner, incarnation.org_id,
                                        incarnation.project_id, incarnation.project_created_at,
                                        std::string(thread_id), message.id};
  staged.request_id = std::string(request_id);
  staged.message = std::move(message);
  staged.action_authority = std::move(authority);
  staged.phase = chat::HarnessRecoveryPhase::Pending;
  staged.created_at = timefmt::now_rfc3339();
  // Copied, not read from the clock again, so a new record has two equal times.
  staged.updated_at = staged.created_at;
  // Runs once every field is set, so an invalid record is refused before the store is loaded.
  validate_record(staged);
  return staged;
}

struct Placed {
  std::size_t index = 0;  // of the staged reply's record in the store
  bool changed = false;   // whether the store must be saved
};

// Stages into the loaded store; nothing is saved here.
Placed place_staged(HarnessRecoveryStore& store, HarnessRecoveryRecord staged) {
  // A request id belongs to one reply, so the whole store is searched before anything changes. If
  // r1 is bound to message m1, staging r1 for m2 is a conflict here, while staging r1 for m1 again
  // goes on as an update.
  for (const HarnessRecoveryRecord& record : store.records) {
    if (record.request_id == staged.request_id && record.key != staged.key) {
      throw conflict(fmt::format("AI request {} is already bound to another recovery reply.",
                                 staged.request_id));
    }
  }
  const auto same = std::ranges::find(store.records, staged.key, &HarnessRecoveryRecord::key);
  // When the key is not found this equals the record count, which is the place push_back fills
  // below: with three records the new one gets index 3.
  const auto index = static_cast<std::size_t>(same - store.records.begin());
  if (same != store.records.end()) {
    // The other half of the binding: a reply already staged under r1 cannot be staged again under
    // r2.
    if (same->request_id != staged.request_id) throw conflict(std::string(kReplyOtherRequest));
    // The authority is fixed by the first staging; adding one later or leaving it out counts as a
    // change too.
    if (same->action_authority != staged.action_authority) {
      throw conflict(std::string(kAuthorityChanged));
    }
    if (same->phase == chat::HarnessRecoveryPhase::ReceiptsDurable) {
      // Repeating a durable reply with the same message succeeds without a save, so a retry does
      // no harm. The messages are compared as compact JSON text.
      if (json::to_compact(same->message) != json::to_compact(staged.message)) {
        throw conflict(std::string(kDurableReplaced));
      }
      return {index, false};
    }
    // A pending reply takes the newer message and update time, but keeps its creation time,
    // request id and authority.
    same->message = std::move(staged.message);
    same->updated_at = std::move(staged.updated_at);
    return {index, true};
  }
  // Checked only for a new record, so a full store still accepts updates of the replies it holds.
  if (store.records.size() >= kMaxRecords) refuse(507, kStoreFull);
  store.records.push_back(std::move(staged));
  return {index, true};
}

// The phase moves one way, from pending to durable. A second call changes nothing, so `updated_at`
// keeps the time of the first mark.
void mark_durable(HarnessRecoveryRecord& record) {
  if (record.phase != chat::HarnessRecoveryPhase::Pending) return;
  record.phase = chat::HarnessRecoveryPhase::ReceiptsDurable;
  record.updated_at = timefmt::now_rfc3339();
}

}  // namespace

// Validates the reply, loads the store, places the reply and saves only if something changed. The
// caller must hold the recovery lock, as stage does: the whole store is written back, and a save
// by someone else in between would be lost.
HarnessRecoveryRecord stage_with_authority_in(const fs::path& path,
                                              const ProjectIncarnation& incarnation,
                                              std::string_view thread_id,
                                              std::string_view request_id, chat::Message message,
                                              std::optional<chat::HarnessActionAuthority> authority) {
  HarnessRecoveryRecord staged =
      staged_record(incarnation, thread_id, request_id, std::move(message), std::move(authority));
  HarnessRecoveryStore store = load_in(path);
  const Placed placed = place_staged(store, std::move(staged));
  if (placed.changed) save_in(path, store);
  return store.records[placed.index];
}

// Throws a 409 unless the record still belongs to the present account, workspace and project. The
// callers in this code hold the ownership lock, which keeps the answer good while they go on to
// act on it.
void require_live_record_origin(const HarnessRecoveryRecord& record) {
  const chat::HarnessRecoveryKey& key = record.key;
  if (!current_owner_matches(key.account_owner) || !current_org_matches(key.org_id)) {
    refuse(409, kOriginChanged);
  }
  const types::Project project = registry::get_project(key.context_id);
  // The creation time is compared as well as the id, so a project made anew under the same id does
  // not take over the old one's replies.
  if (!holds(project, key.context_id, key.org_id, key.project_created_at)) {
    refuse(409, kIncarnationChanged);
  }
}

// Loads the registry once and tests each record against that copy, without a registry read per
// record.
std::vector<HarnessRecoveryRecord> list_for_current_org(std::string_view org_id) {
  const registry::RegistryOwnership owned = registry::lock_registry_ownership();
  const types::Registry reg = registry::load_registry();
  std::lock_guard lock(recovery_lock());
  const std::optional<std::string> owner = local_owner();
  // A request for a workspace that is no longer current is refused, so the caller can tell it from
  // a workspace with no replies.
  if (!current_org_matches(org_id)) refuse(409, kListOrgChanged);
  HarnessRecoveryStore store = load_in(recovery_path());
  std::vector<HarnessRecoveryRecord> listed;
  for (HarnessRecoveryRecord& record : store.records) {
    const chat::HarnessRecoveryKey& key = record.key;
    // Two absent owners compare equal, so replies staged without an account are listed while there
    // is still none.
    if (key.account_owner != owner || key.org_id != org_id) continue;
    const bool live = std::ranges::any_of(reg.projects, [&key](const types::Project& p) {
      return holds(p, key.context_id, key.org_id, key.project_created_at);
    });
    // Moving out of the store is fine because this loaded copy is never saved. Records whose
    // project is gone are left out of the list but stay in the file.
    if (live) listed.push_back(std::move(record));
  }
  return listed;
}

HarnessRecoveryRecord mark_receipts_durable(std::string_view project_id,
                                            std::string_view thread_id,
                                            std::string_view message_id,
                                            std::string_view org_id) {
  const registry::RegistryOwnership owned = registry::lock_registry_ownership();
  const types::Project project = registry::get_project(project_id);
  std::lock_guard lock(recovery_lock());
  // The creation time comes from the registry, not from the caller, which ties the search to the
  // present project and not to an earlier one with the same id.
  return mark_receipts_durable_in(recovery_path(), project_id, thread_id, message_id, local_owner(),
                                  org_id, project.created_at, true);
}

// The caller holds the recovery lock and, when `require_live_origin` is true, the registry
// ownership lock too. With false, the record is matched by the given values alone, without a look
// at the current account or registry.
HarnessRecoveryRecord mark_receipts_durable_in(const fs::path& path, std::string_view project_id,
                                               std::string_view thread_id,
                                               std::string_view message_id,
                                               const std::optional<std::string>& account_owner,
                                               std::string_view org_id,
                                               std::string_view project_created_at,
                                               bool require_live_origin) {
  HarnessRecoveryStore store = load_in(path);
  // A reference into the loaded store, so marking the record also changes what save_in writes.
  HarnessRecoveryRecord& record = locate_current(store.records, project_id, thread_id, message_id,
                                                 account_owner, org_id, project_created_at);
  if (require_live_origin) require_live_record_origin(record);
  mark_durable(record);
  HarnessRecoveryRecord saved = record;
  // Saved even if the record was durable already; the file is then rewritten with the record's old
  // update time.
  save_in(path, store);
  return saved;
}

void remove(std::string_view project_id, std::string_view thread_id, std::string_view message_id,
            std::string_view org_id) {
  const registry::RegistryOwnership owned = registry::lock_registry_ownership();
  const types::Project project = registry::get_project(project_id);
  std::lock_guard lock(recovery_lock());
  const std::optional<std::string> owner = local_owner();
  const fs::path path = recovery_path();
  HarnessRecoveryStore store = load_in(path);
  const HarnessRecoveryRecord& record = locate_current(store.records, project_id, thread_id,
                                                       message_id, owner, org_id,
                                                       project.created_at);
  require_live_record_origin(record);
  // A pending reply is the copy to recover from while its receipts are not yet durable, so it must
  // be marked first.
  if (record.phase == chat::HarnessRecoveryPhase::Pending) refuse(409, kRemovePending);
  // Copied because `record` refers into the vector that erase_if shifts; comparing with record.key
  // during the erase could read another record's key.
  const chat::HarnessRecoveryKey key = record.key;
  std::erase_if(store.records, [&key](const HarnessRecoveryRecord& r) { return r.key == key; });
  save_in(path, store);
}

// Derives the id from the reply's identity, so importing the same reply again gives the same id
// and finds its record. Any change to the fields, their order or their JSON form would give new
// ids, and a repeated import would then be refused as bound to another request.
std::string legacy_request_id(const ProjectIncarnation& incarnation, std::string_view thread_id,
                              std::string_view message_id) {
  // The JSON array keeps neighbouring fields apart: "ab", "c" and "a", "bc" would be the same text
  // if simply joined, but are different arrays.
  const std::vector<std::optional<std::string>> identity = {
      incarnation.account_owner,      incarnation.org_id,     incarnation.project_id,
      incarnation.project_created_at, std::string(thread_id), std::string(message_id)};
  return "legacy:" + hash::sha256_hex(json::to_compact(identity));
}

HarnessRecoveryRecord import_legacy(std::string_view project_id, std::string_view thread_id,
                                    chat::Message message, bool receipts_durable,
                                    std::string_view org_id) {
  const registry::RegistryOwnership owned = registry::lock_registry_ownership();
  const types::Project project = registry::get_project(project_id);
  const std::optional<std::string> owner = local_owner();
  const ProjectIncarnation incarnation{owner, std::string(org_id), std::string(project_id),
                                       project.created_at};
  // A project without a workspace is refused as well, since there is nothing to match the
  // requested one with.
  if (!current_org_matches(org_id) || !project.org_id || *project.org_id != org_id) {
    refuse(409, kLegacyElsewhere);
  }
  // Must come before staged_record, which takes the message away.
  const std::string request_id = legacy_request_id(incarnation, thread_id, message.id);
  HarnessRecoveryRecord staged =
      staged_record(incarnation, thread_id, request_id, std::move(message), std::nullopt);
  std::lock_guard lock(recovery_lock());
  const fs::path path = recovery_path();
  HarnessRecoveryStore store = load_in(path);
  // Staged and marked durable in the one loaded copy and saved once: a crash leaves the reply
  // out of the file or durable in it, never pending (which would refuse its removal).
  Placed placed = place_staged(store, std::move(staged));
  // Without this flag a pending reply stays pending, and one that is already durable is not turned
  // back.
  if (receipts_durable) {
    mark_durable(store.records[placed.index]);
    placed.changed = true;  // a durable mark always rewrites the store
  }
  if (placed.changed) save_in(path, store);
  return store.records[placed.index];
}

// An empty result has two meanings: no such record, or a record staged without an authority, as
// imported replies are.
std::optional<chat::HarnessActionAuthority> action_authority(std::string_view project_id,
                                                             std::string_view thread_id,
                                                             std::string_view message_id,
                                                             std::string_view org_id) {
  const registry::RegistryOwnership owned = registry::lock_registry_ownership();
  const types::Project project = registry::get_project(project_id);
  std::lock_guard lock(recovery_lock());
  HarnessRecoveryStore store = load_in(recovery_path());
  const std::optional<std::string> owner = local_owner();
  // A pointer, because the reference from the search cannot outlive the try block in which it
  // would be bound.
  const HarnessRecoveryRecord* record = nullptr;
  try {
    record = &locate_current(store.records, project_id, thread_id, message_id, owner, org_id,
                             project.created_at);
  } catch (const AppError& e) {
    const auto* client = e.get<app_error::Client>();
    // Only a 404 counts as "no authority"; other failures are thrown on, so that a conflict or an
    // unreadable store is not taken for a missing record.
    if (client && client->status == 404) return std::nullopt;
    throw;
  }
  // Outside the try block, so a record of a changed account or project ends in an error and not in
  // an empty answer.
  require_live_record_origin(*record);
  return record->action_authority;
}

}  // namespace zorv::recovery::harness_recovery
