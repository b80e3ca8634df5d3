#pragma once
// The two repairs of a scope's chat threads: giving every message a "timestamp" (filled from its
// timed neighbours, else from the file's date), and folding split thread files into the scope's
// general thread, each folded file kept as "<name>.bak.merged-<id>" and the fold recorded on the
// general thread's entry of the thread list ("merged_from", "merged_at").
//
// Both read a whole file, change it in memory and write it back (JSON with object members in
// byte order, two-space indentation, through save_with_backup); they take no lock: callers that
// run beside the chat store hold its lock. Failures are AppError, thrown; nothing here logs an
// error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"

namespace zorv::migrate::migrations {

struct ReunifyReport {
  std::vector<std::string> merged_from;  // the folded thread ids, in the order given
  std::uint64_t messages_added = 0;      // messages the general thread did not hold before
};

// A thread file to fold: its thread id and its path (the id with ".json" appended).
struct SourceThread {
  std::string id;
  std::filesystem::path path;
};

// The "created_at" of the first entry of chats_dir/.threads.json whose "id" is the thread id,
// when it reads as RFC 3339. Later entries of that id are not consulted.
std::optional<SystemTime> thread_created_at(const std::filesystem::path& chats_dir,
                                            std::string_view thread_id);

// Gives every message object without a non-blank "timestamp" one: its own "at" or "created_at",
// else a time between its nearest timed neighbours (only messages with a time of their own
// count), else the file's modification time, else `fallback`. True when the file was rewritten;
// false when nothing was missing, nothing could be filled, or the file is not a UTF-8 JSON array
// (left alone). A failed write throws and leaves the file as it was.
bool backfill_timestamps_in_file(const std::filesystem::path& file,
                                 std::optional<SystemTime> fallback);

// Called with the general thread's messages once its file holds them, before the thread list is
// updated.
using AfterGeneralSaved = std::function<void(const std::vector<nlohmann::json>& general)>;

// Folds `sources` into scope_dir/chats/general.json: backfills general and each source, appends
// the sources' messages whose ids are neither in general, nor appended from an earlier source,
// nor deleted from general (its tombstones), sorts by message time (stable; untimed messages
// last), saves general, records the fold on general's entry of the thread list (making the
// entry when there is none) and, with `drop_entries`, removes the sources' entries; then renames
// each source to its backup name ("-2", "-3" ... when taken; a source already gone is skipped).
// Nothing for an empty list. An error ends the fold where it happened: every step leaves each
// id-carrying message in general or in its source, so running the fold again completes it.
std::optional<ReunifyReport> merge_into_general(const std::filesystem::path& scope_dir,
                                                const std::vector<SourceThread>& sources,
                                                bool drop_entries,
                                                const AfterGeneralSaved& after_general = {});

}  // namespace zorv::migrate::migrations
