#pragma once
// The side files a local transcript write owes: the thread's message tombstones of the ids it
// removes and the thread's row in the index. A write records them as a change intent (kind
// "chat_thread_side_files") before the transcript changes and writes them right after, under
// the chat store lock. Once the transcript is in place the write has happened, so a failure of
// a side file is logged and the intent left; the next local transcript write and the next
// start (change_intents::publish_pending) write them from the transcript on disk: a removed id
// the transcript no longer holds is tombstoned, and the row is restamped, which gives the same
// files whenever it runs. A removed id the transcript still holds (the write never happened) is
// left alone.
//
// The intent names the context folder by its place inside the data root (a folder outside it by
// its path), the thread by its id.
//
// Threads: any. record_side_files and settle_side_files run under the chat store lock;
// finish_owed_side_files takes it itself and must be called without it.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/change_intents.hpp"

namespace zorv::chat_sync {

inline constexpr std::string_view kSideFileIntent = "chat_thread_side_files";

// Records what the write of `thread_id` in `folder` owes, with the message ids it removes
// (AppError when it cannot: nothing was written). Installs the kind's publisher on first use.
change_intents::Prepared record_side_files(const std::filesystem::path& folder,
                                           std::string_view thread_id,
                                           const std::vector<std::string>& removed = {});

// After the transcript is in place: runs `write` (the side files' writes) and removes the
// intent; an AppError of `write` is logged and the intent waits for the next write or start.
void settle_side_files(change_intents::Prepared& owed, const std::function<void()>& write) noexcept;

// Writes what earlier writes left owed. Failures are logged; the intents stay.
void finish_owed_side_files() noexcept;

// Installs the publisher that writes owed side files (start-up, before its intent pass).
void install_side_file_publisher();

}  // namespace zorv::chat_sync
