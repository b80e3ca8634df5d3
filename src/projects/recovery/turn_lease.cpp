/*
 * Keeps a process-wide count of running project-chat turns and checks registry saves against it.
 * begin_active_turn compares the turn's project, organisation and owner with the current ones and
 * adds one unit under the registry ownership lock; the returned lease carries that unit through
 * moves until release() takes it off. validate_registry_transition joins the counted lives with
 * those of the kept replies and looks each up in the old and the new registry. The hash at the end
 * serves the table and the guard's set.
 */
#include "recovery/turn_lease.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "recovery/harness_recovery.hpp"
#include "recovery/internal/incarnations.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::recovery::harness_recovery {

namespace {

using internal::holds;
using internal::incarnation_of;

constexpr std::string_view kMissingIncarnation =
    "Project chat is missing its immutable project incarnation.";
constexpr std::string_view kMissingOrigin = "Project chat is missing its workspace origin.";
constexpr std::string_view kProjectChanged =
    "The project changed before this AI turn could start. Send it again in the current project.";
constexpr std::string_view kAwaitingRecovery =
    "That project has an AI turn awaiting crash recovery and cannot be deleted or replaced yet. "
    "Reopen its chat to finish reconciliation.";

// The active-turn table: live lease counts by incarnation; an entry exists only above zero.
struct ActiveTurns {
  std::mutex mutex;
  std::unordered_map<ProjectIncarnation, std::size_t> counts;
};

using ProjectsById = std::unordered_multimap<std::string_view, const types::Project*>;

// The index borrows: keys view the ids and values point at the rows of `r`, so the registry must
// outlive it unchanged. A multimap keeps rows that share an id, which the guard has to see to
// notice a doubled project.
ProjectsById by_id(const types::Registry& r) {
  ProjectsById out;
  out.reserve(r.projects.size());
  for (const types::Project& p : r.projects) out.emplace(p.id, &p);
  return out;
}

ActiveTurns& active_turns() {
  static ActiveTurns table;
  return table;
}

}  // namespace

ActiveTurnLease::ActiveTurnLease(ActiveTurnLease&& other) noexcept
    : incarnation_(std::move(other.incarnation_)), held_(std::exchange(other.held_, false)) {}

ActiveTurnLease& ActiveTurnLease::operator=(ActiveTurnLease&& other) noexcept {
  if (this != &other) {
    // The own unit goes back first, while incarnation_ still names it; once overwritten, the old
    // life's count could no longer be lowered and its project would stay guarded.
    release();
    incarnation_ = std::move(other.incarnation_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

ActiveTurnLease::~ActiveTurnLease() { release(); }

void ActiveTurnLease::release() noexcept {
  // Clearing the flag before the work makes a second call, or one on a moved-from lease, return
  // without touching the table.
  if (!std::exchange(held_, false)) return;
  ActiveTurns& table = active_turns();
  std::lock_guard lock(table.mutex);
  const auto found = table.counts.find(incarnation_);
  if (found == table.counts.end()) return;
  // A count of 2 drops to 1 and stays; a count of 1 removes the entry, so the table does not grow
  // with finished turns.
  if (found->second <= 1) {
    table.counts.erase(found);
  } else {
    --found->second;
  }
}

std::expected<ActiveTurnLease, AppError> begin_active_turn(
    std::string_view project_id, const std::optional<std::string>& project_created_at,
    const std::optional<std::string>& account_owner, const std::optional<std::string>& org_id) {
  // An empty text counts as absent. Both checks come before any lock is taken or project loaded.
  if (!project_created_at || project_created_at->empty()) {
    return std::unexpected(AppError::client(400, std::string(kMissingIncarnation)));
  }
  if (!org_id || org_id->empty()) {
    return std::unexpected(AppError::client(400, std::string(kMissingOrigin)));
  }
  try {
    // Held until the function returns, so that no registry save under the same lock can slip in
    // between the check of the project and the count that protects it.
    const registry::RegistryOwnership owned = registry::lock_registry_ownership();
    const types::Project project = registry::get_project(project_id);
    ProjectIncarnation incarnation{account_owner, *org_id, std::string(project_id),
                                   *project_created_at};
    if (!current_owner_matches(account_owner) || !current_org_matches(*org_id) ||
        !holds(project, incarnation)) {
      return std::unexpected(AppError::client(409, std::string(kProjectChanged)));
    }
    ActiveTurns& table = active_turns();
    {
      std::lock_guard lock(table.mutex);
      // A first turn creates the entry at zero and raises it to one. The lease is built only after
      // this, since its held_ starts as true and its destructor will subtract the unit.
      ++table.counts[incarnation];
    }
    return ActiveTurnLease(std::move(incarnation));
  } catch (AppError& e) {
    // Brings errors thrown by get_project and the other calls into the returned value; exceptions
    // of other types still pass through.
    return std::unexpected(std::move(e));
  }
}

std::size_t active_turn_count(const ProjectIncarnation& incarnation) {
  ActiveTurns& table = active_turns();
  std::lock_guard lock(table.mutex);
  const auto found = table.counts.find(incarnation);
  return found == table.counts.end() ? 0 : found->second;
}

bool current_owner_matches(const std::optional<std::string>& account_owner) {
  return identity::local_account_owner_in(fsutil::data_root()) == account_owner;
}

bool current_org_matches(std::string_view org_id) {
  const std::optional<std::string> active = workspace::active_org_in(fsutil::data_root());
  return active && *active == org_id;
}

void validate_registry_transition(const types::Registry& current, const types::Registry& next) {
  const std::optional<std::string> owner = identity::local_account_owner_in(fsutil::data_root());
  ActiveTurns& table = active_turns();
  // Both locks stay held to the end, so neither the leases nor the kept replies can change while
  // the two registries are compared.
  std::lock_guard table_lock(table.mutex);
  std::lock_guard store_lock(recovery_lock());
  const HarnessRecoveryStore store = load_in(recovery_path());

  // A set, because a life may have several kept replies, or a lease and a reply at once, and needs
  // one check.
  std::unordered_set<ProjectIncarnation> guarded;
  for (const auto& [incarnation, count] : table.counts) {
    if (count > 0 && incarnation.account_owner == owner) guarded.insert(incarnation);
  }
  for (const chat::HarnessRecoveryRecord& record : store.records) {
    if (record.key.account_owner == owner) guarded.insert(incarnation_of(record.key));
  }
  if (guarded.empty()) return;
  // By id: a thousand protected lives against ten thousand rows stay one lookup each.
  const ProjectsById now = by_id(current);
  const ProjectsById after = by_id(next);
  for (const ProjectIncarnation& inc : guarded) {
    const auto [now_first, now_last] = now.equal_range(inc.project_id);
    // A life that the current registry no longer holds cannot be lost by this save. Without this
    // skip, a kept reply of a project already gone would block each later save.
    if (std::none_of(now_first, now_last, [&inc](const auto& row) { return holds(*row.second, inc); })) {
      continue;
    }
    std::size_t kept = 0;
    bool replaced = false;
    for (auto [it, last] = after.equal_range(inc.project_id); it != last; ++it) {
      if (holds(*it->second, inc)) {
        ++kept;
      } else {
        replaced = true;
      }
    }
    // Exactly one matching row and no other row under the id passes. No row gives kept 0, the same
    // row twice gives kept 2, and a row with a new creation time sets replaced; each of these is
    // refused.
    if (kept != 1 || replaced) throw AppError::client(409, std::string(kAwaitingRecovery));
  }
}

std::set<std::pair<std::string, std::string>> protected_task_sources(
    const ProjectIncarnation& incarnation) {
  std::lock_guard lock(recovery_lock());
  std::set<std::pair<std::string, std::string>> sources;
  for (const chat::HarnessRecoveryRecord& record : load_in(recovery_path()).records) {
    if (incarnation_of(record.key) == incarnation) {
      sources.emplace(record.key.thread_id, record.key.message_id);
    }
  }
  return sources;
}

bool contains_harness_candidate(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Folds only A to Z, whatever the locale, and leaves the bytes of UTF-8 characters as they
    // are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 4> kMarkers = {"<action", "<tool_call", "<invoke",
                                                               "<task"};
  const auto ends_tag_name = [](char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
  };
  for (std::string_view marker : kMarkers) {
    // A miss does not end the search: in "<tasks> <task>" the hit at 0 is followed by "s", so the
    // search resumes at 5 and finds the tag at 8.
    for (std::size_t at = lower.find(marker); at != std::string::npos;
         at = lower.find(marker, at + marker.size())) {
      const std::size_t end = at + marker.size();
      if (end == lower.size() || ends_tag_name(lower[end])) return true;
    }
  }
  return false;
}

}  // namespace zorv::recovery::harness_recovery

std::size_t std::hash<zorv::recovery::harness_recovery::ProjectIncarnation>::operator()(
    const zorv::recovery::harness_recovery::ProjectIncarnation& incarnation) const noexcept {
  using zorv::recovery::harness_recovery::internal::hash_into;
  // The start value tells an absent owner from an empty one, as operator== does. hash_into depends
  // on order, so swapping the organisation and project texts normally gives another hash.
  std::size_t seed = incarnation.account_owner ? 1 : 0;
  if (incarnation.account_owner) hash_into(seed, *incarnation.account_owner);
  hash_into(seed, incarnation.org_id);
  hash_into(seed, incarnation.project_id);
  hash_into(seed, incarnation.project_created_at);
  return seed;
}
