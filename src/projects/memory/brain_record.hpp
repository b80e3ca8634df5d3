#pragma once
// zorv::memory brain records: the reader of the small JSON files beside a brain's feed
// (proposals, settled keys, counters), which answer their default rather than fail.
//
// The caller holds the entity's brain_file_lock, because a file that does not parse is moved to
// the quarantine (its bytes and the parse error kept, one warning) before the default is
// answered, so that the next write cannot destroy it unseen.

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"

namespace zorv::memory {

// The record in the file; nothing when it is missing, unreadable or does not parse.
template <class Record>
std::optional<Record> read_brain_record(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  auto bytes = fsutil::read_file_bytes(path);
  if (!bytes) return std::nullopt;
  auto record = json::from_text<Record>(*bytes);
  if (record) return std::move(*record);
  (void)fsutil::quarantine_file(path, record.error().to_app_error());
  return std::nullopt;
}

}  // namespace zorv::memory
