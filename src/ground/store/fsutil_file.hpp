#pragma once
// A file written step by step, for stores that stream bytes into a file of their own (a copy
// with a digest, a download) instead of replacing a document whole: each call is one durable
// step of the file store, so crash tests stop and fail them like every other write.
//
// Failure: AppError Io carrying the errno's text. Threads: any thread; a descriptor belongs to
// one caller at a time.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/fd.hpp"
#include "store/fsutil.hpp"

namespace zorv::fsutil {

// Creates `path` for writing with `mode` (before the umask); fails when anything is there.
[[nodiscard]] std::expected<Fd, AppError> create_new_file(const fs::path& path, mode_t mode);
// Opens an existing file for reading.
[[nodiscard]] std::expected<Fd, AppError> open_for_reading(const fs::path& path);
// Writes every byte of `bytes` at the file offset.
[[nodiscard]] Status write_whole(const Fd& fd, std::string_view bytes, const fs::path& path);
// Flushes the file's data and metadata to stable storage.
[[nodiscard]] Status sync_file(const Fd& fd, const fs::path& path);
// Opens the folder read-only, flushes its entries and closes it.
[[nodiscard]] Status sync_directory(const fs::path& dir);

}  // namespace zorv::fsutil
