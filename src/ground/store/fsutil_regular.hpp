#pragma once
// Whole reads of plain files found by walking a folder the user can write to: a link, a named
// pipe, a device or a socket planted there is refused instead of followed, blocked on or read.
//
// Threads: any thread; the calls block on the file only (never on a FIFO's writer).

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace zorv::fsutil {

// The bytes of the regular file at `path`. The last component is opened without following a
// link and without blocking, and the open file itself must be a regular file. At most
// max_bytes + 1 bytes are read, so a file that grows after it was measured costs no more than
// the cap. Nothing for a file that cannot be opened or read, is no regular file, or holds more
// than `max_bytes` bytes.
std::optional<std::string> read_regular_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace zorv::fsutil
