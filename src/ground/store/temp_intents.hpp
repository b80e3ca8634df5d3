#pragma once
// Intents of temporary files made in folders that belong to the user (a delivery's destination,
// the folder of a delivery ZIP), which no sweep of the data root may visit: the intent (folder,
// temporary name, then the file's inode) is durable in the data root (".temp-intents") before
// the file is created, and goes once the temporary has been renamed into place or removed. The
// next start removes each recorded temporary that is still there with the recorded inode (and
// birth time, where the file system keeps one), and never a file of the user's own: another
// inode is left alone.
//
// Threads: TempFileIntent may be used from any thread; settle_temp_file_intents is for start-up
// only, while the process holds the data root's lock.
// Failure: AppError Io, as the store's writes give it.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "core/error.hpp"
#include "store/fsutil.hpp"

namespace zorv::fsutil {

inline constexpr std::string_view kTempIntentsDir = ".temp-intents";

class TempFileIntent {
 public:
  TempFileIntent() = default;
  TempFileIntent(TempFileIntent&& other) noexcept;
  TempFileIntent& operator=(TempFileIntent&& other) noexcept;
  TempFileIntent(const TempFileIntent&) = delete;
  TempFileIntent& operator=(const TempFileIntent&) = delete;
  // Leaves the intent in place unless done() ran: a temporary that an error path left behind is
  // then removed by the next start.
  ~TempFileIntent() = default;

  // Records that `temp` (an absolute path, not yet created) is about to be made.
  [[nodiscard]] static std::expected<TempFileIntent, AppError> record(const fs::path& temp);
  // Records that the file open as `fd` (made without a name) is about to be given the name `temp`:
  // its inode is in the intent from the start.
  [[nodiscard]] static std::expected<TempFileIntent, AppError> record_made(const fs::path& temp, int fd);

  // The temporary exists now, open as `fd`: its inode joins the intent.
  [[nodiscard]] Status created(int fd);

  // The temporary is gone (renamed into place or removed): the intent goes. A failure is logged
  // and leaves the intent to the next start, which then finds no file of that inode.
  void done() noexcept;

 private:
  [[nodiscard]] static std::expected<TempFileIntent, AppError> write_new(const fs::path& temp, int fd);

  fs::path intent_;  // the intent's own file
  fs::path temp_;
};

// Replaces `target` (in a folder of the user's) with a copy of the file at `source`: the bytes go
// to a file made anew in the target's folder (no link followed): without a name where the file
// system allows it, else under a temporary name recorded as an intent before the file exists.
// Once whole it has the source's permission bits and is flushed, then it takes a temporary name
// (recorded with its inode first) and is renamed over the target (a link there is replaced,
// never followed). A failure removes the temporary file and leaves any
// earlier file at `target` as it was. Errors: Io, naming the path. Any thread.
[[nodiscard]] Status copy_over_in_user_folder(const fs::path& source, const fs::path& target);

// What settle_temp_file_intents did.
struct TempIntentSweep {
  std::uint32_t removed = 0;  // recorded temporaries removed
  std::uint32_t foreign = 0;  // a file of that name with another inode: left alone
  bool operator==(const TempIntentSweep&) const = default;
};

// Removes the recorded temporaries of the data root `root` that a killed process left (a file
// recorded before its inode was, only when it is still empty), then every intent. Never throws.
TempIntentSweep settle_temp_file_intents(const fs::path& root);

}  // namespace zorv::fsutil
