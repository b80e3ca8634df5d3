#pragma once
// Upkeep of the durable file store after crashes: folder creation as counted durable steps,
// files their readers refuse set aside, and the start-up sweep of what killed processes left
// behind in the folders stores write into (write temporaries, backups beyond three). Same
// failure and thread rules as store/fsutil.hpp.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cancel.hpp"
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

// The folders that stores write documents into, relative to the data root: the start-up sweep
// visits these and only these. "*" stands for any one folder name except ".archive" and
// ".quarantine" (kept whole). A store that writes into a folder not matched here must add it.
const std::vector<std::string>& write_folders();

// What sweep_write_folders cleared.
struct WriteFolderSweep {
  std::uint32_t temporaries = 0;  // write temporaries of killed processes
  std::uint32_t backups = 0;      // timestamped backups beyond the newest three of a document
  bool operator==(const WriteFolderSweep&) const = default;
};

// Removes the temporary files of write_atomic that a killed process left in the one folder
// `dir` (regular files of mode 0600 with the temporary name; nothing else, links not followed).
// Answers how many went.
std::uint32_t remove_stale_write_temporaries(const fs::path& dir);

// Removes the timestamped backups of save_with_backup beyond the newest kBackupsKept of each
// document in the one folder `dir` (a crash between the copy and the pruning leaves one more).
// Rotated segments of JSON-lines logs ("<stamp>-<hex>") are not backups of this kind and stay.
// Answers how many went.
std::uint32_t trim_extra_backups(const fs::path& dir);

// Both of the above in every folder of write_folders() below `root`. Only for start-up, while
// no write of this process runs there; failures to list or remove are passed over.
WriteFolderSweep sweep_write_folders(const fs::path& root);

// The same sweep while the process serves commands, on a background thread: a file modified at
// or after `since` (the process's start) is left alone, since this process's own writers may be
// writing it, and so is every backup among the newest kBackupsKept of its document when the
// folder is listed (a save that adds one only makes the older ones older). Checks `stop` before
// each folder and ends early once it has ended. Any thread.
WriteFolderSweep sweep_write_folders_while_serving(const fs::path& root,
                                                   std::chrono::system_clock::time_point since,
                                                   const CancelToken& stop);

}  // namespace zorv::fsutil
