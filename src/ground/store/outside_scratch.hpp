#pragma once
// Scratch folders of long work that must lie outside the data root (an agent's working folder in
// the system's temporary folder, a git worktree and its entry in the repository), recorded in the
// data root (".outside-scratch", one record per piece of work) before they exist. The owner
// removes them on the normal path, or hands them over to the user and only forgets the record;
// the next start removes every recorded folder that a killed process left, with the identity it
// recorded (device, inode, birth time), and never another folder that took the name since.
//
// Threads: OutsideScratch may be used from any thread. retire_outside_scratch is for start-up,
// while the process holds the data root's lock and before any work starts;
// remove_retired_outside_scratch may run later, beside new records.
// Failure: AppError Io naming the path, as the store's writes give it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "store/fsutil.hpp"

namespace zorv::fsutil {

inline constexpr std::string_view kOutsideScratchDir = ".outside-scratch";

class OutsideScratch {
 public:
  OutsideScratch() = default;
  OutsideScratch(OutsideScratch&& other) noexcept;
  OutsideScratch& operator=(OutsideScratch&& other) noexcept;
  OutsideScratch(const OutsideScratch&) = delete;
  OutsideScratch& operator=(const OutsideScratch&) = delete;
  // remove(), unless the folders were handed over (forget).
  ~OutsideScratch();

  // Records, then makes, the new empty folder `parent`/`prefix`<uuid> (mode 0700); its identity
  // joins the record once it exists. Io errors of the record or of the folder; nothing stays.
  [[nodiscard]] static std::expected<OutsideScratch, AppError> make(const fs::path& parent,
                                                                    std::string_view prefix);

  // The folder make() made; empty once removed or forgotten.
  const fs::path& path() const noexcept { return path_; }

  // `folder`, which the work made elsewhere for the same purpose, goes with this one: its
  // identity joins the record. It must be a folder (a link is refused: Io InvalidInput).
  [[nodiscard]] Status attach(const fs::path& folder);

  // Git's entry for the worktree at `worktree` in the repository whose common folder is
  // `git_common_dir` (absolute paths) goes with this one: recorded before git makes it, so that
  // a kill while git works leaves nothing the next start cannot find. Only that entry is ever
  // removed: the one under "<git_common_dir>/worktrees/" whose "gitdir" names
  // "<worktree>/.git", or, before git has written that file, the one named as the worktree's
  // folder (with git's numeric suffix); never another entry of the repository.
  [[nodiscard]] Status attach_worktree_entry(const fs::path& git_common_dir, const fs::path& worktree);

  // Removes every folder of the record (links inside removed, never followed; folders the work
  // left unreadable are opened up first), then the record. A folder that stays is logged and,
  // with its record, left to the next start; the error names it.
  [[nodiscard]] Status remove();

  // The folders stay where they are (the user was told about them); only the record goes.
  void forget() noexcept;

 private:
  struct Folder {
    fs::path path;
    bool made = false;  // the identity below is known
    std::uint64_t dev = 0, ino = 0, born_s = 0, born_ns = 0;
    fs::path worktree;  // set for git's entry of this worktree in the common folder `path`
  };
  [[nodiscard]] Status write_record() const;

  fs::path record_;
  fs::path path_;
  std::vector<Folder> folders_;
};

// What remove_retired_outside_scratch did.
struct OutsideScratchSweep {
  std::uint32_t removed = 0;  // recorded folders removed
  std::uint32_t foreign = 0;  // a folder of that name with another identity, or not a folder: left
  std::uint32_t failed = 0;   // folders that stay (logged; their record is kept for the next start)
  bool operator==(const OutsideScratchSweep&) const = default;
};

// Start-up, first part: moves the records that an earlier process of the data root `root` left
// out of the way in one rename (".outside-scratch-retired-XXXXXX"), so that the records of this
// process never mix with them. Answers whether there was something to move.
bool retire_outside_scratch(const fs::path& root);

// Start-up, second part (a background thread may run it): removes the folders of every retired
// record of `root`, then the record. A recorded folder that has no identity yet (a kill between
// the record and its mkdir) is removed only while it is empty. Checks `stop` between records.
// Never throws.
OutsideScratchSweep remove_retired_outside_scratch(const fs::path& root, const CancelToken& stop = {});

}  // namespace zorv::fsutil
