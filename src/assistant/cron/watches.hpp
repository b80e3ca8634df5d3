#pragma once
// Watches: a chat thread woken when a running fire or design session prints a line that matches
// one of the watch's patterns, ends, or falls quiet for longer than its quiet time-out. The
// watch operations of the commands and tools (add, list, remove), the pattern syntax and line
// match, the output window of a design session, and the scan that every scheduler tick runs.
//
// Patterns: alternatives split at "|", each trimmed; leading "^" anchor it at the start of a
// line, trailing "$" at its end; the rest is a literal matched byte for byte, case-sensitively.
//
// The scan (scan_watches): the active watches are copied under store_lock; each one's window (a
// fire's held output, or a design session's log rebuilt as text) is read without it; the new
// text from the watch's offset is matched line by line; then, under store_lock again, the one
// watch is loaded by id, changed and saved, and its wake (a message into its thread and the
// "zorv://cron-event" {"kind": "watch-fired"}) is delivered before the lock is released, so the
// chat store's locks are always taken inside store_lock. A match or quiet wake is held back for
// 60 seconds after a wake; an end never is, and completes the watch.
//
// A clock set back: a `last_activity_at` later than the scan's instant counts as no quiet at all,
// and a `last_wake_at` later than it as within the 60-second hold; so a clock moved back never
// wakes a watch early and never wakes it twice.
//
// Threads: any. watch_add, list_watches and watch_remove open an account write at the current
// generation and hold it to their end, then take store_lock; they throw AppError and change
// nothing on failure. scan_watches runs on the scheduler's tick, never overlapping itself, and
// never fails.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "cron/cron_inputs.hpp"
#include "cron/watch_record.hpp"

namespace zorv::cron {
struct CronStore;
}

namespace zorv::cron {

inline constexpr std::size_t kMaxActiveWatches = 64;
inline constexpr std::size_t kMaxCompletedWatches = 32;
inline constexpr std::uint64_t kMinQuietMs = 10'000;
inline constexpr std::uint64_t kMaxQuietMs = 3'600'000;
inline constexpr std::uint64_t kDefaultQuietMs = 180'000;
inline constexpr std::int64_t kWakeHoldMs = 60'000;
inline constexpr std::size_t kMaxDetailChars = 200;
inline constexpr std::string_view kStreamGone = "unavailable (stream is gone)";

// One alternative of a parsed pattern.
struct PatternAlt {
  std::string literal;  // never empty
  bool anchored_start = false;
  bool anchored_end = false;
  bool operator==(const PatternAlt&) const = default;
};

// The alternatives of one pattern; the client error 400 `invalid_pattern: "{pattern}" has no
// literal to match (only anchors or empty alternatives).` when none is left.
[[nodiscard]] std::expected<std::vector<PatternAlt>, AppError> parse_pattern(
    std::string_view pattern);

// The alternatives of all the watch's patterns in order; a pattern that does not parse gives none.
std::vector<PatternAlt> watch_alts(const WatchRecord& watch);

// Both anchors: the line equals the literal; start only: begins with it; end only: ends with it;
// neither: contains it.
bool line_matches(std::string_view line, const PatternAlt& alt);
bool line_matches_any(std::string_view line, const std::vector<PatternAlt>& alts);

// Adds an active watch on a fire the registry holds (its job's scope and thread fill in what the
// input lacks) or on a design session ("ds-" job ids; the input's scope names the project).
// Errors, checked in this order: the account boundary's refusal; 400 invalid_patterns and
// invalid_pattern; 400 invalid_job_id; 400 missing_scope and 404 watch_target_gone (a design
// session); 404 watch_target_gone (a fire); safe_segment's refusal of the thread; the store's
// load error; 400 too_many_watches; the store's save error. Before appending, completed watches
// are pruned to the newest 32.
WatchRecord watch_add(const WatchAddInput& input);

// Every watch of the store, in store order (none without a store).
std::vector<WatchRecord> list_watches();

// With an id: removes the watches of that id (the job id is then ignored); else with a job id:
// every watch on that job; else nothing. Saves only when something was removed. The count.
std::size_t watch_remove(const std::optional<std::string>& id,
                         const std::optional<std::string>& job_id);

// What a scan sees of a job's output at one moment.
struct OutputWindow {
  std::uint64_t base_offset = 0;  // bytes of the stream before `text`
  std::string text;
  std::optional<std::string> finished;  // the finish status; none while the job runs
};

// The design session's log rebuilt as text, one line per event ("{kind} {event as compact
// JSON}"), finished with the last "session-done" event's string "status" (else "done"). Opens
// its own account write. None when that is refused, the scope's logs cannot be read, or no log
// of the session exists.
std::optional<OutputWindow> design_session_window(std::string_view scope_id,
                                                  std::string_view session_id);

// One pass over the store's active watches at `now`. Reports nothing; only a wake that could not
// be posted is logged ("cron: could not deliver watch wake for {}: {}"), and its record stands.
void scan_watches(const std::filesystem::path& store, SystemTime now);

// The watches whose state is exactly "active", in store order.
std::vector<WatchRecord> active_watches(const CronStore& store);

// scan_watches over watches the caller copied with active_watches under store_lock (the tick
// reads the store once for its due jobs and its watches).
void scan_active_watches(const std::filesystem::path& store, SystemTime now,
                         const std::vector<WatchRecord>& active);

}  // namespace zorv::cron
