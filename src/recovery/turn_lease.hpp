#pragma once
// The project-chat side of turn recovery: the lease a project chat turn holds on its project's
// incarnation from start to end, the test whether a finished reply may still hold action markup,
// and staging such a reply for recovery after a crash. The store's other operations are in
// harness_recovery.hpp.
//
// The recovery store is not built yet: a lease is granted without checks and staging records
// nothing, so interrupted replies are not yet kept for recovery. contains_harness_candidate is
// complete. Thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "chat/message.hpp"
#include "chat/turn_recovery.hpp"
#include "core/error.hpp"

namespace zorv::recovery::harness_recovery {

// One life of one project: its id with its organisation, creation time and the local account
// owner. A project recreated under the same id is another incarnation.
struct ProjectIncarnation {
  std::optional<std::string> account_owner;
  std::string org_id;
  std::string project_id;
  std::string project_created_at;
  bool operator==(const ProjectIncarnation&) const = default;
};

// Held by a project chat turn for its whole life; destroying it releases it. Move-only.
class ActiveTurnLease {
 public:
  explicit ActiveTurnLease(ProjectIncarnation incarnation) : incarnation_(std::move(incarnation)) {}
  ActiveTurnLease(ActiveTurnLease&&) noexcept = default;
  ActiveTurnLease& operator=(ActiveTurnLease&&) noexcept = default;
  ActiveTurnLease(const ActiveTurnLease&) = delete;
  ActiveTurnLease& operator=(const ActiveTurnLease&) = delete;
  ~ActiveTurnLease() = default;

  const ProjectIncarnation& incarnation() const noexcept { return incarnation_; }

 private:
  ProjectIncarnation incarnation_;
};

std::expected<ActiveTurnLease, AppError> begin_active_turn(
    std::string_view project_id, const std::optional<std::string>& project_created_at,
    const std::optional<std::string>& account_owner, const std::optional<std::string>& org_id);

// Whether a reply holds "<action", "<tool_call", "<invoke" or "<task" (ASCII case ignored) as a
// tag name: followed by white space, "/", ">" or the end of the text.
bool contains_harness_candidate(std::string_view text);

// Keeps a finished reply that may hold action markup until the front end has reconciled it.
std::expected<void, AppError> stage(const ActiveTurnLease& lease, std::string_view thread_id,
                                    std::string_view request_id,
                                    const std::optional<chat::HarnessActionAuthority>& authority,
                                    const chat::Message& message);

}  // namespace zorv::recovery::harness_recovery
