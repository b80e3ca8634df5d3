#pragma once
// zorv::explore: the inspiration vault's records (entries and collections) and the seam through
// which its readers reach it: loading the vault, finding an entry's blob on this machine, and the
// vault-relative name of a stored path. Until the vault store is built here the seam answers an
// empty vault, no blobs, and names made from the path alone; tests install vaults of their own.
//
// Threads: any thread may call the free functions; set_vault_ops is for start-up and tests (not
// while calls are in flight).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zorv::explore {

struct ExploreItem {
  std::string id;
  std::string path;  // the blob: absolute, or relative to the vault folder
  std::string name;
  std::string created_at;  // RFC 3339 text
  std::vector<std::string> collection_ids;
  std::vector<std::string> tags;
  std::optional<std::string> caption;
  std::optional<std::string> source;
  std::optional<std::string> source_url;
  std::optional<std::string> color_hex;
  std::optional<std::string> project_id;
  std::optional<std::string> client_id;
  std::optional<std::string> category;
  std::optional<std::string> content_hash;
  std::optional<std::vector<float>> color_hist;
  std::optional<float> hue;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> mirror_status;
  std::optional<std::string> updated_at;
};

struct ExploreCollection {
  std::string id;
  std::string name;
};

struct ExploreVault {
  std::vector<ExploreItem> items;
  std::vector<ExploreCollection> collections;
};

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
