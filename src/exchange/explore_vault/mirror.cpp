/*
 * Moves vault items through a small state cycle kept in `mirror_status`: queueing only marks them,
 * and a later flush does the copying and records the outcome. Both steps change the vault inside
 * `edit_vault`, so the marks last from one call to the next. The flush gathers its counts and
 * paths beside the vault and returns them only when the edit has succeeded.
 */
#include "explore_vault/mirror.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/text.hpp"
#include "explore_vault/edits.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/vault_files.hpp"
#include "store/fsutil.hpp"

namespace zorv::explore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMirrorKeyPrefix = "local-mirror://";

// The copy of one item's file: its name in the mirror folder, or nothing when it failed. Only
// an image file of the vault's own folders is copied (a merged item may name any file).
std::optional<std::string> copy_into_mirror(const std::string& path, const fs::path& mirror,
                                            std::vector<std::string>& paths) {
  // The copy below reads from this open descriptor, not from the path again, so the file that was
  // checked is the file that is copied.
  const std::optional<VaultFile> source = open_vault_image(path);
  if (!source) return std::nullopt;
  const fs::path last = source->path.filename();
  // Such a last component names no file: joined to the mirror folder it would give the folder
  // itself or its parent.
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  // The target is built from this converted text, not the raw bytes, so the mirror key and the
  // file on disk carry the same name even when the path is not valid UTF-8.
  std::string name = text::from_utf8_lossy(last.native());
  const fs::path target = mirror / name;
  if (!fsutil::copy_atomic(source->fd.get(), target)) return std::nullopt;
  paths.push_back(text::from_utf8_lossy(target.native()));
  return name;
}

}  // namespace

std::expected<ExploreVault, AppError> queue_mirror(std::span<const std::string> ids) {
  return edit_vault([&](ExploreVault& vault, std::vector<ExploreItem>&) -> std::expected<void, AppError> {
    for (const std::string& id : ids) {
      const auto it = std::find_if(vault.items.begin(), vault.items.end(),
                                   [&](const ExploreItem& i) { return i.id == id; });
      // An unknown id is passed over without an error, and the other ids are still queued.
      if (it == vault.items.end()) continue;
      it->mirror_status = "queued";
      it->updated_at = now_iso();
    }
    return {};
  });
}

std::expected<ExploreMirrorFlushResult, AppError> flush_mirror() {
  ExploreMirrorFlushResult result;
  auto committed = edit_vault([&](ExploreVault& vault, std::vector<ExploreItem>& replaced) -> std::expected<void, AppError> {
    const fs::path mirror = explore_root() / "mirror";
    for (ExploreItem& item : vault.items) {
      // Items marked "error" are tried again at every flush, without being queued anew.
      if (item.mirror_status != "queued" && item.mirror_status != "error") continue;
      std::optional<std::string> name = copy_into_mirror(item.path, mirror, result.paths);
      if (!name) {
        // A failure leaves the item's earlier mirror key and `updated_at` as they were.
        item.mirror_status = "error";
        ++result.errors;
        continue;
      }
      std::string key = std::string(kMirrorKeyPrefix) + *name;
      if (item.mirror_key != key) replaced.push_back(item);
      item.mirror_key = std::move(key);
      item.mirror_status = "synced";
      item.updated_at = now_iso();
      ++result.synced;
    }
    return {};
  });
  if (!committed) return std::unexpected(std::move(committed.error()));
  return result;
}

}  // namespace zorv::explore

namespace zorv::json {

namespace {
struct FlushResultTable {
  static constexpr std::string_view name = "ExploreMirrorFlushResult";
  static constexpr auto fields = field_table(field("synced", &explore::ExploreMirrorFlushResult::synced),
                                             field("errors", &explore::ExploreMirrorFlushResult::errors),
                                             field("paths", &explore::ExploreMirrorFlushResult::paths));
};
}  // namespace

void Describe<explore::ExploreMirrorFlushResult>::read_json(Reader& r, explore::ExploreMirrorFlushResult& out) {
  read_table<FlushResultTable>(r, out);
}
void Describe<explore::ExploreMirrorFlushResult>::write_json(Writer& w,
                                                             const explore::ExploreMirrorFlushResult& v) {
  write_table<FlushResultTable>(w, v);
}

}  // namespace zorv::json
