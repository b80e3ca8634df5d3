#pragma once
// Files written ahead of being named: for a new file that something else must record before
// anyone may see it under its name. Same failure and thread rules as store/fsutil.hpp.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "store/fsutil.hpp"

namespace zorv::fsutil {

// Writes `bytes` to a fresh write temporary in `dir` (created with its missing parents; the
// file created exclusively, mode 0600, flushed, and the folder flushed) and answers its path. The
// caller then renames it into place with rename_durable or removes it. Until then listings skip
// it as they skip every write temporary, and after a crash the start-up sweep of the folders
// stores write into removes it. On failure nothing is left behind.
[[nodiscard]] std::expected<fs::path, AppError> write_staged(const fs::path& dir,
                                                             std::string_view bytes);

// write_staged with the whole content of the open file `source`, read from its first byte (a
// descriptor that cannot seek is the Io error, and nothing is left behind).
[[nodiscard]] std::expected<fs::path, AppError> copy_staged(const fs::path& dir, int source);

// A replacement of a file written ahead of its commit: the new content goes to a write
// temporary beside the target (missing folders created), is flushed with those folders as
// write_atomic flushes them, and commit() then puts it in place exactly as write_atomic, or
// save_with_backup, finishes: the backup of the old file first (for a save), the rename, the
// folder flush. Until the commit the target is untouched, so a caller can write a large file
// while it makes durable what must come first (a write-ahead record), or write two at once. A
// crash before the commit leaves only the temporary, which the start-up sweep removes; dropped
// without a commit, it is removed at once.
// Move-only; its owner may hand it to another thread, one thread at a time.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // A fresh temporary beside `target`, empty; `backup`: the commit is save_with_backup's.
  [[nodiscard]] static std::expected<StagedFile, AppError> start(const fs::path& target,
                                                                 bool backup);
  // Appends the pieces in order. The disk starts writing them at once (without waiting), so
  // that the flush that follows has less left to wait for.
  [[nodiscard]] Status write(std::initializer_list<std::string_view> pieces);
  // Flushes what was written, then the folders made on the way; commit flushes first whatever
  // was written after the last flush.
  [[nodiscard]] Status flush();
  // True while there is a temporary to commit.
  bool pending() const { return static_cast<bool>(fd_); }
  // True when start() made folders on the way (their entries are flushed with the temporary):
  // a caller that would flush the target's folder's parent anyway can leave that flush out.
  bool made_folders() const { return made_folders_; }
  // Puts the content in place; `written` as write_atomic gives it. Once only: after it (success
  // or not) nothing is pending. A failure before the rename leaves the target as it was and the
  // temporary removed; a failure of the final folder flush is reported with the content in place.
  [[nodiscard]] Status commit(FileStamp* written = nullptr);
  // Removes the temporary now. Any failure above has done so already.
  void discard();

 private:
  fs::path target_;
  fs::path tmp_;
  Fd fd_;
  std::uint64_t size_ = 0;
  std::vector<fs::path> new_folder_parents_;
  bool backup_ = false;
  bool flushed_ = false;
  bool made_folders_ = false;
};

// The first half of write_atomic: the concatenated `pieces` written to a flushed temporary.
[[nodiscard]] std::expected<StagedFile, AppError> stage_write_atomic(
    const fs::path& target, std::initializer_list<std::string_view> pieces);
// The first half of save_with_backup (the backup is made at the commit, as save_with_backup
// makes it just before its rename would come).
[[nodiscard]] std::expected<StagedFile, AppError> stage_save_with_backup(const fs::path& target,
                                                                        std::string_view bytes);

}  // namespace zorv::fsutil
