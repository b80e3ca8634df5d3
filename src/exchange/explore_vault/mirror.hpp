#pragma once
// zorv::explore mirror: chosen items queued for the vault's mirror folder ("mirror" under the
// explore root), and the flush that copies the image of every queued item (and of every item
// whose last copy failed) there under the file name of its path, recording "synced" and its
// mirror key, or "error". Only an image file of the vault's own folders is copied (vault_files.hpp):
// an item whose path names anything else is marked "error" and its file never read. Both run in the edit frame of edits.hpp; the copies are made under all
// of its locks. Any thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "explore/records.hpp"
#include "json/json.hpp"

namespace zorv::explore {

// What a flush did; its JSON form is compact, keys in field order.
struct ExploreMirrorFlushResult {
  std::uint32_t synced = 0;
  std::uint32_t errors = 0;
  std::vector<std::string> paths;  // each copy made, in copy order

  bool operator==(const ExploreMirrorFlushResult&) const = default;
};

// The first item of each id (an id given twice is handled twice) set "queued", `updated_at`
// renewed; committed also when nothing matched. Answers the committed vault.
[[nodiscard]] std::expected<ExploreVault, AppError> queue_mirror(std::span<const std::string> ids);

// Copies the file of every "queued" or "error" item into the mirror folder. Only a regular file
// is copied (the source is opened non-blocking: a FIFO or device at a path never holds the
// locks), through a temporary and a rename, replacing a copy of the same name. A failed copy
// marks the item "error"; errors of the frame and of the commit are the operation's.
[[nodiscard]] std::expected<ExploreMirrorFlushResult, AppError> flush_mirror();

}  // namespace zorv::explore

template <> struct zorv::json::Describe<zorv::explore::ExploreMirrorFlushResult> {
  static void read_json(Reader& r, zorv::explore::ExploreMirrorFlushResult& out);
  static void write_json(Writer& w, const zorv::explore::ExploreMirrorFlushResult& v);
};
