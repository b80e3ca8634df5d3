#pragma once
// Helpers shared by the recovery modules: the hash mix of their identity types, and how a kept
// reply's key and a registry row name a project incarnation.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "chat/turn_recovery.hpp"
#include "core/error.hpp"
#include "recovery/turn_lease.hpp"
#include "types/registry.hpp"

namespace zorv::recovery::harness_recovery::internal {

inline void hash_into(std::size_t& seed, std::string_view text) noexcept {
  seed ^= std::hash<std::string_view>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

[[noreturn]] inline void refuse(std::uint16_t status, std::string_view text) {
  throw AppError::client(status, std::string(text));
}

inline ProjectIncarnation incarnation_of(const chat::HarnessRecoveryKey& key) {
  return ProjectIncarnation{key.account_owner, key.org_id, key.context_id, key.project_created_at};
}

// The row is that life of the project: same id, organisation present and equal, same creation
// time.
inline bool holds(const types::Project& p, std::string_view project_id, std::string_view org_id,
                  std::string_view created_at) {
  return p.id == project_id && p.org_id && *p.org_id == org_id && p.created_at == created_at;
}

inline bool holds(const types::Project& p, const ProjectIncarnation& inc) {
  return holds(p, inc.project_id, inc.org_id, inc.project_created_at);
}

}  // namespace zorv::recovery::harness_recovery::internal
