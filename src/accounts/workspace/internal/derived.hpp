#pragma once
// The derived-file caches under data_root()/".cache" ("converted" and "thumbs"): their keys,
// entry names and the conversions that fill them, over a source named separately for the key
// and for reading. Image reading hands in a file it opened itself (read through
// /proc/self/fd/N) under the canonical path it admitted; everyone else passes one path for both.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "workspace/images.hpp"
#include "workspace/internal/files.hpp"

namespace zorv::workspace::internal {

struct Source {
  fs::path read_path;    // what the image tool opens
  std::string key_text;  // the path text the cache key is made of
  FileMeta meta;         // size and modification time of the file read
};

// The source at `path`, its metadata read with stat (an Io error when that fails).
[[nodiscard]] std::expected<Source, AppError> source_at(const fs::path& path);

// 16 lower-case hexadecimal digits.
std::string hex16(std::uint64_t key);

// SipHash-1-3 (zero key) of: key text, 0xFF, size (8 bytes LE), modification time in ns
// (16 bytes LE, when known), then the kind text and 0xFF.
std::uint64_t conversion_key(const Source& src, std::string_view kind);
// The same start, then the thumbnail side (4 bytes LE).
std::uint64_t thumbnail_key(const Source& src, std::uint32_t side);

// Moves a finished temporary entry onto its final name (a cache entry needs no flush: it can
// always be made again); on failure the temporary entry is removed.
[[nodiscard]] std::expected<void, AppError> rename_entry(const fs::path& temp,
                                                         const fs::path& final_entry);

// "<key>.<tag>.tmp.<ext>" with a fresh 8-character tag.
std::string temp_entry_name(std::uint64_t key, std::string_view ext);

[[nodiscard]] std::expected<CacheSlot, AppError> cache_slot(const Source& src,
                                                            std::string_view kind,
                                                            std::string_view ext);
[[nodiscard]] std::expected<fs::path, AppError> transcode_to_png(const Source& src,
                                                                 std::string_view display_name);

}  // namespace zorv::workspace::internal
