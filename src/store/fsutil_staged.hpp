#pragma once
// Files written ahead of being named: for a new file that something else must record before
// anyone may see it under its name. Same failure and thread rules as store/fsutil.hpp.

#include <expected>
#include <string_view>

#include "store/fsutil.hpp"

namespace zorv::fsutil {

// Writes `bytes` to a fresh write temporary in `dir` (created with its missing parents; the
// file created exclusively, mode 0600, flushed, and the folder flushed) and answers its path. The
// caller then renames it into place with rename_durable or removes it. Until then listings skip
// it as they skip every write temporary, and after a crash the start-up sweep of the folders
// stores write into removes it. On failure nothing is left behind.
[[nodiscard]] std::expected<fs::path, AppError> write_staged(const fs::path& dir,
                                                             std::string_view bytes);

}  // namespace zorv::fsutil
