#pragma once
// Settling the chat threads that a repair found split off from a context's thread "general":
// keeping one apart for good (a `keep_split` mark on its row of chats/.threads.json, which the
// thread store carries through its own rewrites of the index) or folding its transcript back
// into "general" (merge_into_general of migrate/reunify.hpp).
//
// Both take a context folder (the folder that holds "chats") and a thread id, run under the chat
// store lock (callers must not hold it) and throw AppError: the path-segment error for a thread
// id that cannot be a file name, the thread store's read errors, and the write errors.

#include <filesystem>
#include <optional>
#include <string_view>

#include "migrate/reunify.hpp"

namespace zorv::migrate::migrations {

// Sets `keep_split` to true on every row of the index whose id is the thread id and saves the
// index with a backup: true. False, writing nothing, when no row has that id. An index that
// cannot be read as a JSON array counts as empty.
bool keep_split_thread(const std::filesystem::path& context_dir, std::string_view thread_id);

// Nothing for "general", for a thread without a transcript file, or for a transcript that holds
// no message (an unreadable or invalid one counts as empty; it is left in place). Otherwise
// folds the transcript into "general" with merge_into_general, dropping the thread's rows from
// the index (the first copy of a message id stays; ids deleted from "general" stay deleted), and
// reports how many messages "general" gained. The thread store's row of "general" is refreshed
// before the fold is recorded on it, so the index ends with "merged_from" and "merged_at"; an
// index without that row gets the one the fold makes ("project_id" and "scope" named by the
// context folder), refreshed after it.
std::optional<ReunifyReport> merge_registered_thread(const std::filesystem::path& context_dir,
                                                     std::string_view thread_id);

}  // namespace zorv::migrate::migrations
