#pragma once
// What the folder tools share below their handlers: opening a file or folder inside a mount
// without following any link below the mount's folder (so a path swapped for a link after it was
// resolved is refused, never followed), bounded reads from a descriptor, the line split of texts,
// and the small text tests. Any thread.

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"

namespace zorv::first_party_fs::internal {

struct OpenedFile {
  Fd fd;
  struct stat st {};  // from the descriptor
};

// Opens `real` (canonical, at or below the canonical `mount_root`): every folder below the root is
// opened without following a link, the last step too, read-only and without blocking (a FIFO
// opens at once). Kind and size come from the descriptor. The error is the errno (ELOOP or
// ENOTDIR where a link stands).
std::expected<OpenedFile, int> open_beneath(const std::filesystem::path& mount_root,
                                            const std::filesystem::path& real);

// Opens the folder `real` (at or below `mount_root`) for listing, the same way.
std::expected<Fd, int> open_dir_beneath(const std::filesystem::path& mount_root,
                                        const std::filesystem::path& real);

// At most `limit` bytes from the start of the file; the errno when reading fails.
std::expected<std::string, int> read_up_to(int fd, std::size_t limit);

// Lines end at "\n" (a "\r" before it is not part of the line); a final "\n" opens no further
// line; the empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

// The bytes a text is tested for NUL in.
inline constexpr std::size_t kNulWindow = 8192;

// True when a NUL byte is among the first `window` bytes.
bool has_nul(std::string_view bytes, std::size_t window = 8192);

// Invalid bytes only as the start of one character cut off at the very end: the length of the
// valid text before it, else nothing.
std::optional<std::size_t> valid_before_cut_character(std::string_view bytes);

// The path as UTF-8 text, invalid sequences replaced.
std::string path_text(const std::filesystem::path& p);

// The operating system's text of an errno.
std::string errno_text(int err);

}  // namespace zorv::first_party_fs::internal
