#pragma once
// Helpers private to the workspace area: system-call failures turned into AppError (the one
// place in this area that does), whole-file reads, file metadata for the derived-file cache
// keys, an owned descriptor, and the JSON parse functions handed to the file store's loaders.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "json/json.hpp"

namespace zorv::workspace::internal {

using zorv::Fd;

namespace fs = std::filesystem;

AppError os_error(int err);
AppError os_error(const std::error_code& ec);


// What the cache keys take from a file: its size and, when the file system gives one that is
// not before the Unix epoch, its modification time in nanoseconds.
struct FileMeta {
  std::uint64_t size = 0;
  std::optional<unsigned __int128> mtime_ns;
};

FileMeta meta_of(const struct stat& st);
// stat() of the path (links followed).
[[nodiscard]] std::expected<FileMeta, AppError> file_meta(const fs::path& p);

// True when anything, a dangling link included, is at the path.
bool anything_at(const fs::path& p);
// True when the path resolves to something (links followed).
bool path_exists(const fs::path& p);

// The whole content of an open file, read from offset 0.
[[nodiscard]] std::expected<std::string, AppError> read_fd(int fd);
[[nodiscard]] std::expected<std::string, AppError> read_file(const fs::path& p);

// Creates the folder with its missing parents.
[[nodiscard]] std::expected<void, AppError> create_dirs(const fs::path& dir);

// The parse function of a described record for the file store's loaders.
template <class T>
auto parser() {
  return [](std::string_view bytes) -> std::expected<T, AppError> {
    auto r = json::from_text<T>(bytes);
    if (!r) return std::unexpected(r.error().to_app_error());
    return std::move(*r);
  };
}

}  // namespace zorv::workspace::internal

namespace zorv::workspace::internal {
// Creates or truncates the file and writes all of `bytes` (no flush, no temporary name).
[[nodiscard]] std::expected<void, AppError> write_plain(const fs::path& p, std::string_view bytes);
}  // namespace zorv::workspace::internal
