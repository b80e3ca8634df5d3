#pragma once
// Growing a file in place, for texts that are only ever extended (a streamed reply's draft):
// the new bytes are appended instead of the whole text being written again. Same failure and
// thread rules as store/fsutil.hpp.

#include <string_view>

#include "store/fsutil.hpp"

namespace zorv::fsutil {

// Appends `bytes` to `target` and flushes it; a missing file is created. Not atomic: after a
// failure or a crash the file may end with part of `bytes`.
[[nodiscard]] Status append_durable(const fs::path& target, std::string_view bytes);

// The same without the flush, for a writer that must not wait for the disk: readers see the
// bytes at once; they are on the disk once flush_file (or append_durable) has run on the file,
// or the system has written them back.
[[nodiscard]] Status append_unflushed(const fs::path& target, std::string_view bytes);
// write_atomic without its flushes: the new file replaces the old one at once for readers, and
// reaches the disk once flush_file and sync_parent_directory have run on it (or the system has
// written it back). A failure leaves the old file as it was.
[[nodiscard]] Status replace_unflushed(const fs::path& target, std::string_view bytes);
// Flushes what was written to the file at `target` to the disk.
[[nodiscard]] Status flush_file(const fs::path& target);

}  // namespace zorv::fsutil
