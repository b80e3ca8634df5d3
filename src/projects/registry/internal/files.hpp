#pragma once
// Small file helpers shared by the project store's modules: turning fsutil results into thrown
// AppErrors, reading a whole file, the "activity" folder, and the check applied to every
// project and organisation id before it becomes part of a path.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry::internal {

namespace fs = std::filesystem;

inline void check(fsutil::Status status) {
  if (!status) throw std::move(status.error());
}

template <class T>
T value_or_throw(std::expected<T, AppError> result) {
  if (!result) throw std::move(result.error());
  return std::move(*result);
}

// The whole file, or nothing when it does not exist. Other failures throw AppError Io.
std::optional<std::string> read_file(const fs::path& path);

// data_root() / "activity". Creates nothing.
fs::path activity_dir();

// Refuses (AppError Io, invalid input, "Invalid name: <quoted id>") an id that fails
// fsutil::safe_segment or that would name one of the data root's own entries: a name beginning
// with "." or one of the store folders and files kept directly in the data root. Such an id
// would otherwise make a project folder of "activity", "trash" or "registry.json" through the
// legacy folder fallback.
void check_store_id(std::string_view id);

// Whether something (a link included, never followed) is at `p`; an unreadable status reads as
// nothing there.
inline bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}
// Whether `p` is a folder, or a regular file, after following links; errors read as false.
inline bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
inline bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The text of a path, invalid UTF-8 replaced.
std::string path_text(const fs::path& path);

// An Io error of kind invalid data with the given text.
AppError invalid_data(std::string text);

}  // namespace zorv::registry::internal
