#pragma once
// The side files of a documents folder as text: their readers (strict: anything but the expected
// shape is an error, which the public loaders turn into an empty value) and the one writer that
// sets a damaged file aside before replacing it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "clients/doc_ingest.hpp"
#include "core/error.hpp"

namespace zorv::clients::internal {

[[nodiscard]] std::expected<DocNameMap, AppError> parse_name_map(std::string_view bytes);
[[nodiscard]] std::expected<DocIngestMap, AppError> parse_ingest(std::string_view bytes);
[[nodiscard]] std::expected<DocStatusFile, AppError> parse_status(std::string_view bytes);

std::string write_name_map(const DocNameMap& map);
std::string write_ingest(const DocIngestMap& map);
std::string write_status(const DocStatusFile& status);

using SideParse = std::expected<void, AppError> (*)(std::string_view bytes);
// The reader of each file, for the writer's damage check.
std::expected<void, AppError> check_name_map(std::string_view bytes);
std::expected<void, AppError> check_ingest(std::string_view bytes);
std::expected<void, AppError> check_status(std::string_view bytes);

// The file's value, or T{} when it is missing, unreadable or refused by `parse`.
template <class T, class Parse>
T load_side(const std::filesystem::path& path, Parse parse);

// Creates `docs_dir` (Io), moves a present `file` that `check` refuses to the quarantine (its
// error), then replaces it with `text` atomically.
[[nodiscard]] std::expected<void, AppError> replace_side_file(const std::filesystem::path& docs_dir,
                                                              std::string_view file,
                                                              std::string_view text,
                                                              SideParse check);

// The whole of a regular file of at most `cap` bytes, opened without blocking (a FIFO or a device
// never reaches read) and, unless `follow`, without following a link at the name; `too_large`
// past the cap, Io "<shown> is not a regular file" for anything else.
[[nodiscard]] std::expected<std::string, AppError> read_regular_at(int dir_fd, const char* name,
                                                                   bool follow, std::uint64_t cap,
                                                                   std::string_view shown,
                                                                   const AppError& too_large);

// The whole content of a file below the size cap, for the side files (which are ours, but a
// synced or damaged one must not make a reader allocate without bound).
[[nodiscard]] std::expected<std::string, AppError> read_side_bytes(const std::filesystem::path& path);

template <class T, class Parse>
T load_side(const std::filesystem::path& path, Parse parse) {
  auto bytes = read_side_bytes(path);
  if (!bytes) return T{};
  auto value = parse(*bytes);
  if (!value) return T{};
  return std::move(*value);
}

}  // namespace zorv::clients::internal
