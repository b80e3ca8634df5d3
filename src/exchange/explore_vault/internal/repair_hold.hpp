#pragma once
// What a repair of the vault holds while it reads and writes: on the live data root the
// account-scoped write and the registry ownership lock every vault writer takes, in that order;
// nothing on another root. Any thread.

#include <cstdint>
#include <expected>
#include <optional>

#include "core/error.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"

namespace zorv::explore::internal {

struct RepairHold {
  std::optional<account_boundary::AccountWrite> write;
  std::optional<registry::RegistryOwnership> ownership;
};

// The boundary's refusal for `generation` is the error.
inline std::expected<RepairHold, AppError> hold_for_repair(bool live, std::uint64_t generation) {
  RepairHold hold;
  if (!live) return hold;
  auto w = account_boundary::begin_write(generation);
  if (!w) return std::unexpected(std::move(w.error()));
  hold.write.emplace(std::move(*w));
  hold.ownership.emplace(registry::lock_registry_ownership());
  return hold;
}

}  // namespace zorv::explore::internal
