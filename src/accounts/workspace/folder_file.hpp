#pragma once
// zorv::workspace folder files: the file named by a plain name inside a given folder, opened once
// without following any link, for readers that embed or copy files named by synced documents
// (board images, look sources). Only a regular file whose last step is no link is opened; its
// size and bytes come from that one descriptor, so what is measured is what is read. Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace zorv::workspace {

struct FolderFile {
  Fd fd;
  std::uint64_t size = 0;  // from the descriptor's fstat
};

// Opens `name` in `folder`. The folder itself is taken as given (links in its path are followed
// once, when it is canonicalised); the name must be one plain step (not empty, ".", ".." and no
// "/"), else Client 403 with the outside-roots text, as is a link under that name. A missing or
// unreadable file is an Io error, as is anything but a regular file (a folder, a FIFO, a device).
[[nodiscard]] std::expected<FolderFile, AppError> open_folder_file(const std::filesystem::path& folder,
                                                                   std::string_view name);

// The file's bytes, read from its descriptor: exactly `size` bytes, or an Io error when reading
// fails or the file got shorter meanwhile.
[[nodiscard]] std::expected<std::string, AppError> read_folder_file(const FolderFile& file);

}  // namespace zorv::workspace
