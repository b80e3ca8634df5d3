#pragma once
// The project-chat side of turn recovery: the lease a project-chat turn holds on its project's
// incarnation from start to end, the registry guard that keeps a leased or recovering project
// life from being deleted or replaced, the task sources that kept replies protect, and the test
// whether a finished reply may still hold action markup.
//
// Threads: every function may run on any thread. Lock order: the command's account write, the
// registry ownership lock (begin_active_turn takes it; the guard runs under its caller's), the
// active-turn table's mutex, then the store's recovery_lock(). Releasing a lease takes only the
// table's mutex. Nothing here writes a file.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace zorv::types {
struct Registry;
}

namespace zorv::recovery::harness_recovery {

// One life of one project: its id with its organisation, creation time and the local account
// owner. A project recreated under the same id, or moved, is another incarnation.
struct ProjectIncarnation {
  std::optional<std::string> account_owner;
  std::string org_id;
  std::string project_id;
  std::string project_created_at;
  bool operator==(const ProjectIncarnation&) const = default;
};

// Held by a project chat turn for its whole life: one unit of its incarnation's count in the
// process-wide active-turn table. Destroying it releases that unit; a move hands it over, so the
// moved-from lease releases nothing. Move-only.
class ActiveTurnLease {
 public:
  ActiveTurnLease(ActiveTurnLease&& other) noexcept;
  ActiveTurnLease& operator=(ActiveTurnLease&& other) noexcept;
  ActiveTurnLease(const ActiveTurnLease&) = delete;
  ActiveTurnLease& operator=(const ActiveTurnLease&) = delete;
  ~ActiveTurnLease();

  const ProjectIncarnation& incarnation() const noexcept { return incarnation_; }

 private:
  friend std::expected<ActiveTurnLease, AppError> begin_active_turn(
      std::string_view, const std::optional<std::string>&, const std::optional<std::string>&,
      const std::optional<std::string>&);
  explicit ActiveTurnLease(ProjectIncarnation incarnation) : incarnation_(std::move(incarnation)) {}
  void release() noexcept;

  ProjectIncarnation incarnation_;
  bool held_ = true;
};

// Grants a lease when the project, its organisation (the active one) and the account owner
// named by the turn are still current; 400 without a creation time or organisation, the error of
// get_project, or 409. Takes the registry ownership lock: the caller must not hold it.
std::expected<ActiveTurnLease, AppError> begin_active_turn(
    std::string_view project_id, const std::optional<std::string>& project_created_at,
    const std::optional<std::string>& account_owner, const std::optional<std::string>& org_id);

// The live leases of `incarnation` (for diagnostics and tests).
std::size_t active_turn_count(const ProjectIncarnation& incarnation);

// Whether `account_owner` is the local account owner (both absent, or equal).
bool current_owner_matches(const std::optional<std::string>& account_owner);
// Whether `org_id` is the active organisation (none active: false).
bool current_org_matches(std::string_view org_id);

// Refuses (409) a registry save from `current` to `next` that drops, moves, recreates or doubles
// a live project incarnation of the local owner that a lease or a kept reply holds; a store that
// cannot be loaded refuses every save with its load error. Throws AppError.
void validate_registry_transition(const types::Registry& current, const types::Registry& next);

// The (thread id, message id) pairs of the kept replies of `incarnation`, of any phase. Throws
// the store's load error.
std::set<std::pair<std::string, std::string>> protected_task_sources(
    const ProjectIncarnation& incarnation);

// Whether a reply holds "<action", "<tool_call", "<invoke" or "<task" (ASCII case ignored) as a
// tag name: followed by white space, "/", ">" or the end of the text.
bool contains_harness_candidate(std::string_view text);

}  // namespace zorv::recovery::harness_recovery

// Over the owner's presence and text, then the three texts.
template <> struct std::hash<zorv::recovery::harness_recovery::ProjectIncarnation> {
  std::size_t operator()(
      const zorv::recovery::harness_recovery::ProjectIncarnation& incarnation) const noexcept;
};
