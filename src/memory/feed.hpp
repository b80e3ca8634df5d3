#pragma once
// zorv::memory feed: the memory feed file of a brain entity ("memory.jsonl" in its folder) at
// an explicit data root, and its raw text as revision snapshots read it.
//
// Threads: any thread; no lock is taken here. Failure: read_feed_with_retry answers AppError Io.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv::memory {

inline constexpr std::string_view kMemoryFeedFile = "memory.jsonl";

// root / "clients" / id / "memory.jsonl". No check, creates nothing: for callers that work on
// explicit roots with an id already checked.
std::filesystem::path memory_feed_path_in(const std::filesystem::path& root,
                                          std::string_view entity_id);

// The file's whole text. A file that is not there is read once more at once (a rotation renames
// the feed away and puts the next one in place); still missing, it is the empty text. Any other
// failure, invalid UTF-8 included, is AppError Io.
[[nodiscard]] std::expected<std::string, AppError> read_feed_with_retry(
    const std::filesystem::path& path);

}  // namespace zorv::memory
