#pragma once
// zorv::explore: the seam through which the inspiration vault's readers reach it: loading the
// vault, finding an entry's blob on this machine, and the vault-relative name of a stored path.
// Until the vault store is built the seam answers an empty vault, no blobs, and names made from
// the path alone; tests install vaults of their own.
//
// Threads: any thread may call the free functions; set_vault_ops is for start-up and tests (not
// while calls are in flight).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "explore/records.hpp"

namespace zorv::explore {

struct VaultOps {
  std::function<std::expected<ExploreVault, AppError>()> load_vault;
  // The entry's blob file on this machine, or nothing.
  std::function<std::optional<std::filesystem::path>(const ExploreItem&)> local_blob_path;
  // Never an absolute path.
  std::function<std::string(const std::filesystem::path&)> vault_relative_name;
};

// Installs `ops` (nothing: the defaults again); answers the ones it replaced. Empty members fall
// back on the defaults.
std::optional<VaultOps> set_vault_ops(std::optional<VaultOps> ops);

// The whole vault, read afresh. Default: an empty vault.
[[nodiscard]] std::expected<ExploreVault, AppError> load_vault();
// Default: nothing (no blob is on this machine).
std::optional<std::filesystem::path> local_blob_path(const ExploreItem& item);
// Default: an absolute path's file name (UTF-8, invalid bytes replaced), a relative path as it
// stands.
std::string vault_relative_name(const std::filesystem::path& path);

}  // namespace zorv::explore
