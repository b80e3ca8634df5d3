/*
 * Builds the feed's path and reads its text, passing on an error only when the file is present but
 * unreadable or not UTF-8.
 */
#include "memory/feed.hpp"

#include "core/text.hpp"
#include "memory/entity_files.hpp"
#include "store/fsutil.hpp"

namespace zorv::memory {

namespace fs = std::filesystem;

fs::path memory_feed_path_in(const fs::path& root, std::string_view entity_id) {
  return client_dir_in(root, entity_id) / std::string(kMemoryFeedFile);
}

std::expected<std::string, AppError> read_feed_with_retry(const fs::path& path) {
  auto text = fsutil::read_file_bytes(path);
  // Only NotFound earns the second read; its result replaces the first, so the checks below judge
  // the latest attempt.
  if (!text && text.error().io_kind() == IoKind::NotFound) text = fsutil::read_file_bytes(path);
  if (!text) {
    if (text.error().io_kind() == IoKind::NotFound) return std::string();
    return std::unexpected(std::move(text.error()));
  }
  if (!text::is_valid_utf8(*text))
    return std::unexpected(AppError::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  return text;
}

}  // namespace zorv::memory
