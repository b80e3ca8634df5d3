#pragma once
// Files written at a path a caller named below a folder of ours (an exported page, a shot-list
// export), where any folder on the way may be a link, or be swapped for one while the write runs.
// Same failure and thread rules as store/fsutil.hpp.

#include <filesystem>
#include <functional>
#include <string_view>

#include "store/fsutil.hpp"

namespace zorv::fsutil {

// Replaces `root` / `relative` with `bytes` as write_atomic does (a temporary file flushed, then
// renamed onto the name, then the folder flushed: a crash leaves the old file or the new one),
// except that each folder below `root` is opened once without following a link, the next one
// opened relative to it, and the temporary made and renamed in the last one: the file lands in
// that folder whatever happens to the path meanwhile. Missing folders below `root` are created,
// each flushed into its parent (kPrivateDirMode); `root` itself is taken as it is (created when
// missing). A link at
// the file's own name is replaced, never followed. The file has `mode` (umask not applied) before
// it takes its name.
//
// `relative` must be relative, name a file, and hold no "..": otherwise Io InvalidInput. A link
// where a folder should be: Io with os_code ELOOP, naming that path; anything else there that is
// not a folder: Io NotADirectory. With `create_folders` false nothing is created: a missing `root`
// or folder below it is Io NotFound, naming that path.
[[nodiscard]] Status write_atomic_beneath(const fs::path& root, const fs::path& relative,
                                          std::string_view bytes,
                                          unsigned mode = kPrivateFileMode,
                                          bool create_folders = true);

// write_atomic_beneath for a file too large to hold in memory: `produce` is called once with a
// function that appends bytes to the temporary file (a failure to write throws out of it). When
// `produce` returns, the file is flushed and named as above. When it throws, the temporary is
// removed and the name keeps what it had: a write failure is answered as the Status, any other
// exception passes on unchanged.
using AppendBytes = std::function<void(std::string_view)>;
[[nodiscard]] Status write_atomic_beneath_streamed(const fs::path& root, const fs::path& relative,
                                                   const std::function<void(const AppendBytes&)>& produce,
                                                   unsigned mode = kPrivateFileMode,
                                                   bool create_folders = true);

// The folders of `relative` below `root` (root itself when it is empty or "."), made as
// write_atomic_beneath makes the folders on a file's way: `root` created when missing, each
// folder below it opened without following a link, a missing one created (kPrivateDirMode) and
// flushed into its parent. `relative` must be relative and hold no "..": otherwise Io
// InvalidInput. A link where a folder should be: Io with os_code ELOOP; anything else there that
// is not a folder: Io NotADirectory.
[[nodiscard]] Status create_dirs_beneath(const fs::path& root, const fs::path& relative);

}  // namespace zorv::fsutil
