#pragma once
// The pull cursor of a workspace: activity/<workspace>.cursor, the highest server position this
// device has applied, in decimal digits without a line end. A missing file is cursor 0 (nothing
// pulled yet). The pull holds the workspace's serializer around every read and write; the
// functions themselves take no lock and run on any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace zorv::sync {

inline constexpr std::string_view kCursorSuffix = ".cursor";
inline constexpr std::string_view kInvalidCursor = "Invalid sync cursor";

// sync_dir() / "<workspace>.cursor"; the id must pass safe_segment (its error otherwise).
[[nodiscard]] std::expected<std::filesystem::path, AppError> cursor_path(
    std::string_view workspace_id);

// The stored cursor: 0 for a missing file. The text is trimmed of white space and may carry one
// leading sign; anything but a value from 0 to the largest i64 is Config kInvalidCursor. Other
// read failures are Io.
[[nodiscard]] std::expected<std::int64_t, AppError> try_read_cursor(std::string_view workspace_id);

// Replaces the cursor file with write_atomic (a negative value keeps its minus sign, so that a
// later read refuses it rather than taking it for another position).
[[nodiscard]] std::expected<void, AppError> write_cursor(std::string_view workspace_id,
                                                         std::int64_t cursor);

}  // namespace zorv::sync
