#pragma once
// Settling the chat threads that a repair found split off from a context's thread "general":
// keeping one apart for good (a `keep_split` mark on its row of chats/.threads.json, which the
// thread store carries through its own rewrites of the index) or merging its transcript back
// into "general".
//
// Both take a context folder (the folder that holds "chats") and a thread id, run under the chat
// store lock (callers must not hold it) and throw AppError: the path-segment error for a thread
// id that cannot be a file name, the thread store's read errors, and the write errors.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::migrate::migrations {

struct ReunifyReport {
  std::vector<std::string> merged_from;  // the thread ids merged into "general", in order
  std::uint64_t messages_added = 0;      // messages that "general" did not hold before
};

// Sets `keep_split` to true on every row of the index whose id is the thread id and saves the
// index with a backup: true. False, writing nothing, when no row has that id. An index that
// cannot be read as a JSON array counts as empty.
bool keep_split_thread(const std::filesystem::path& context_dir, std::string_view thread_id);

// Nothing for "general", for a thread without a transcript file, or for a transcript that holds
// no message (an unreadable or invalid one counts as empty; it is left in place). Otherwise
// merges the transcript's messages into "general" by message id (a message id "general" already
// holds keeps the newer version; ids deleted from "general" stay deleted), keeps the transcript
// as "<id>.json.bak.merged-<id>" ("-2", "-3" ... when taken), drops the thread's rows from the
// index, and reports how many messages "general" gained.
std::optional<ReunifyReport> merge_registered_thread(const std::filesystem::path& context_dir,
                                                     std::string_view thread_id);

}  // namespace zorv::migrate::migrations
