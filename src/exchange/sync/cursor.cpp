/*
 * Keeps one small decimal text file per workspace. Reading and writing both get their path from
 * cursor_path, so an unsafe id fails before any file is touched, and stored text reaches a caller
 * only through parse_cursor.
 */
#include "sync/cursor.hpp"

#include <charconv>
#include <string>

#include "core/text.hpp"
#include "store/fsutil.hpp"
#include "sync/session.hpp"

namespace zorv::sync {

namespace fs = std::filesystem;

namespace {

std::expected<std::int64_t, AppError> parse_cursor(std::string_view bytes) {
  std::string_view digits = text::trim(bytes);
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    const bool negative = digits.front() == '-';
    digits.remove_prefix(1);
    // A minus sign passes only before zeros: "-0" is 0, every other negative value is refused.
    if (negative && digits.find_first_not_of('0') != std::string_view::npos)
      return std::unexpected(AppError::config(std::string(kInvalidCursor)));
  }
  std::int64_t value = 0;
  // from_chars takes no sign of its own here: a second sign fails as any other letter does.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars succeeds on a valid prefix, so the end check is what refuses "12x". It would also
  // accept a minus: "+-5" has lost its plus by now and would read as -5 without the front check.
  if (digits.empty() || digits.front() == '-' || ec != std::errc() ||
      end != digits.data() + digits.size())
    return std::unexpected(AppError::config(std::string(kInvalidCursor)));
  return value;
}

}  // namespace

std::expected<fs::path, AppError> cursor_path(std::string_view workspace_id) {
  if (auto safe = fsutil::safe_segment(workspace_id); !safe)
    return std::unexpected(std::move(safe.error()));
  auto dir = sync_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / (std::string(workspace_id) + std::string(kCursorSuffix));
}

std::expected<std::int64_t, AppError> try_read_cursor(std::string_view workspace_id) {
  auto path = cursor_path(workspace_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = fsutil::read_file_bytes(*path);
  if (!bytes) {
    // Only a missing file means nothing was pulled; an empty one is refused by parse_cursor.
    if (bytes.error().io_kind() == IoKind::NotFound) return std::int64_t{0};
    return std::unexpected(std::move(bytes.error()));
  }
  return parse_cursor(*bytes);
}

std::expected<void, AppError> write_cursor(std::string_view workspace_id, std::int64_t cursor) {
  auto path = cursor_path(workspace_id);
  if (!path) return std::unexpected(std::move(path.error()));
  // Nothing compares this with the stored value: writing 40 over 90 moves the position back.
  return fsutil::write_atomic(*path, std::to_string(cursor));
}

}  // namespace zorv::sync
