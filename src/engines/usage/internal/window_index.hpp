#pragma once
// Per-folder day totals of a telemetry folder's successful entries, so that the window sums of
// the budget check (run before every agent turn) do not list, stat and re-read every day file
// ever written. Private to the usage area; the cost queries are its only reader.
//
// Each indexed folder keeps, per day file, its signature (device, inode, size, modification
// time) and its totals per (entry date, model); the folder's totals merge them. An index is
// current while:
//   - the folder's own signature is unchanged (files created, removed or renamed),
//   - no append through log_entry reached the folder (note_append names the file), and
//   - an inotify watch on the folder reported nothing (writes by anyone else, touch, chmod).
// When only writes to named day files were reported, the next query checks just those files: a
// file that has only grown (same device and inode, no smaller, the bytes before the end of its
// last summed line unchanged) is read from there on, and only its whole lines are summed for
// good; a last line without its line feed (a writer mid-append, or a crash) is counted as a whole
// read counts it and read again with what follows it. Any other change re-reads that file. When
// anything else moved, the next query lists the folder again and re-reads only the day files
// whose signature changed. A folder that cannot be watched (no inotify, the watch limit, a day
// file that is a symbolic link or has other hard links) is checked file by file on every query.
// Results are those of summing every entry of every day file in the window, up to the order of
// floating-point additions.
//
// Memory: at most kMaxIndexedFolders folders (least recently used go first, with their watch).
// Threads: any; one lock for the index, never held across file input or output, and one per
// folder that its builds (the reads of its files) take in turn.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "chat/spend_records.hpp"

namespace zorv::usage {
class PriceIndex;
}

namespace zorv::usage::internal {

inline constexpr std::size_t kMaxIndexedFolders = 4096;

struct DirTotals {
  std::uint64_t count = 0;
  double cost = 0;
};

// Successful entries dated from `first_day` through `last_day` (days since 1970-01-01, both
// included) and their cost. A folder that cannot be listed gives zeros.
DirTotals window_totals(const std::filesystem::path& dir, const PriceIndex& prices,
                        std::int32_t first_day, std::int32_t last_day);

// Marks the day file as changed in its folder's index; called after every append to it.
void note_append(const std::filesystem::path& file);

// Test support: forget every index; turn the inotify watches off (file-by-file checks) or on.
void reset_window_index_for_testing();
void set_watches_enabled_for_testing(bool enabled);
std::size_t indexed_folders_for_testing();

}  // namespace zorv::usage::internal
