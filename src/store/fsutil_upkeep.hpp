#pragma once
// Upkeep of the durable file store after crashes: folder creation as counted durable steps,
// files their readers refuse set aside, and the sweep of write temporaries killed processes
// left behind. Same failure and thread rules as store/fsutil.hpp.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "core/error.hpp"
#include "store/fsutil.hpp"

namespace zorv::fsutil {

// Creates the missing folders of `dir`, each flushed into its parent.
[[nodiscard]] Status create_dir_all(const fs::path& dir);
// Creates the one folder `dir` (its parent must exist) and flushes the parent. Answers false,
// changing nothing, when something already has that name.
[[nodiscard]] std::expected<bool, AppError> create_dir_new(const fs::path& dir);

// Moves a file that its reader refuses out of the way: its bytes are kept under the quarantine
// as those of a damaged document are, with `reason` beside them and one warning logged (an empty
// file is simply dropped), then the file is removed, so that no later reader trips on it again.
// load_or_recover does this for every backup its parse function refuses.
[[nodiscard]] Status quarantine_file(const fs::path& path, const AppError& reason);

// Removes the temporary files of write_atomic that a killed process left in `dir` and in its
// folders down to `depth` levels (regular files of mode 0600 with the temporary name; symbolic
// links are not followed). Only for start-up, while no write of this process runs there.
// Answers how many went.
std::uint32_t remove_stale_write_temporaries(const fs::path& dir, int depth);

}  // namespace zorv::fsutil
