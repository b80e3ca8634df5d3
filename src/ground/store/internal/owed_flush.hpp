#pragma once
// Folder flushes owed by changes that already took effect. Once a rename, link or removal has
// put the new entry in place, every reader sees the change, so the operation has happened and
// its caller answers success even when the flush of the folder after it fails: the failure is
// logged with the folder's path and the flush is made again before the next durable change.
//
// Threads: any; the owed list has its own lock, never held while another is taken.

#include <cstddef>
#include <filesystem>

namespace zorv::fsutil::internal {

// Flushes `dir` after a change there has taken effect; a failure is logged and owed.
void settle_dir(const std::filesystem::path& dir);
// The same for a folder already open (`shown` names it in the log and in the owed list).
void settle_dir_fd(int dir_fd, const std::filesystem::path& shown);
// Flushes every owed folder again, before a durable change: one that flushes, or that is gone,
// is paid; one that fails stays owed (logged) and blocks nothing. One relaxed check when
// nothing is owed.
void pay_owed_flushes();

// Test support: the number of folders whose flush is owed, and forgetting them (a run that
// stands for a fresh process).
std::size_t owed_flushes_for_testing();
void forget_owed_flushes_for_testing();

}  // namespace zorv::fsutil::internal
