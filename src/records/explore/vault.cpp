/*
 * Keeps one process-wide set of replaceable vault operations behind a mutex and routes the three
 * public calls through it. Each call copies the set under the lock and runs the operation after
 * releasing it, so a slow load does not block other callers and an operation may itself call back
 * into these functions. With no set, or with an empty member, the built-in default answers.
 */
#include "explore/vault.hpp"

#include <mutex>
#include <utility>

#include "core/text.hpp"

namespace zorv::explore {

namespace {

struct Slot {
  std::mutex mu;
  std::optional<VaultOps> ops;
};

Slot& slot() {
  // Built on first use, with initialisation that the language makes thread-safe.
  static Slot s;
  return s;
}

std::optional<VaultOps> installed() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  return s.ops;
}

std::string default_relative_name(const std::filesystem::path& path) {
  if (path.is_absolute()) {
    // "/a/cat.png" gives "cat.png"; "/a/", which has no file name, gives an empty string.
    return path.has_filename() ? text::from_utf8_lossy(path.filename().native()) : std::string();
  }
  return text::from_utf8_lossy(path.native());
}

}  // namespace

std::optional<VaultOps> set_vault_ops(std::optional<VaultOps> ops) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  return std::exchange(s.ops, std::move(ops));
}

std::expected<ExploreVault, AppError> load_vault() {
  const auto ops = installed();
  if (ops && ops->load_vault) return ops->load_vault();
  return ExploreVault{};
}

std::optional<std::filesystem::path> local_blob_path(const ExploreItem& item) {
  const auto ops = installed();
  if (ops && ops->local_blob_path) return ops->local_blob_path(item);
  return std::nullopt;
}

std::string vault_relative_name(const std::filesystem::path& path) {
  const auto ops = installed();
  std::string name = ops && ops->vault_relative_name ? ops->vault_relative_name(path)
                                                     : default_relative_name(path);
  // Whatever fills the seam, an absolute path never reaches the model.
  if (!name.empty() && name.front() == '/') return default_relative_name(std::filesystem::path(name));
  return name;
}

}  // namespace zorv::explore
