#pragma once
// zorv::design design session logs: the per-project file "design-sessions.json" in the project's
// chat-scope folder, one DesignSessionLog per design session (its thread, start time and the
// events it emitted, within the caps below), its records, reader and writer, the bindings of a
// session to a thread that arrive before its log exists, and the one process-wide lock that
// every read-modify-write of any project's log file holds.
//
// Account checks: the *_admitted operations do not check the account; their callers have opened
// an account-scoped write for the expected generation before calling. delete_log opens its own.
// A file that is present but neither it nor a backup parses is never overwritten: every
// operation fails with "<path> is present but could not be read".
// Threads: any thread. Lock order: the log lock, then the pending-binding queue's own lock; no
// lock is held while calling anything but the file store and the path resolution. Failures are
// AppError values.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::design {

// One recorded session event: when it was recorded (RFC 3339, "+00:00") and the event object as
// emitted (a deep copy; its keys are written in ascending byte order).
struct DesignSessionEventRecord {
  std::string at;
  nlohmann::json event;
  bool operator==(const DesignSessionEventRecord&) const = default;
};

// The log of one session, oldest event first.
struct DesignSessionLog {
  std::string session_id;
  std::string project_id;
  std::optional<std::string> thread_id;  // none (key left out; null also read): no thread
  std::string started_at;
  std::vector<DesignSessionEventRecord> events;
  bool operator==(const DesignSessionLog&) const = default;
};

// The lock held for the whole load, change and write of every project's log file.
std::mutex& design_session_log_lock();

// The logs of a project in file order: empty when the file is missing; a file that is present
// but neither it nor a backup parses is "<path> is present but could not be read". The path's
// own error when the project's chat-scope folder cannot be resolved. Takes the log lock.
[[nodiscard]] std::expected<std::vector<DesignSessionLog>, AppError> load_logs_admitted(
    std::string_view project_id);

// The same read of a given file; the caller holds design_session_log_lock().
[[nodiscard]] std::expected<std::vector<DesignSessionLog>, AppError> load_logs_at(
    const std::filesystem::path& path);

// Writes the whole list (pretty, two-space indent, "[]" when empty) with save_with_backup; the
// caller holds design_session_log_lock().
[[nodiscard]] std::expected<void, AppError> write_logs(const std::filesystem::path& path,
                                                       const std::vector<DesignSessionLog>& logs);

// Events per log, and logs per file counted against finished sessions only.
inline constexpr std::size_t kMaxLogEvents = 500;
inline constexpr std::size_t kMaxFinishedLogs = 12;
// Pending bindings kept per log file.
inline constexpr std::size_t kMaxPendingBindings = 12;

// "review", "agent-done", "session-done", or "task" whose "/task/status" is "done", "failed" or
// "cancelled". Exact, case-sensitive.
bool is_terminal_truth_event(const nlohmann::json& event);

// Records the event in its session's log (creating the log, with a pending thread binding, on
// the session's first event) within the caps: past 500 events a non-terminal event is dropped,
// a terminal one replaces the oldest non-terminal record, and when all are terminal only a
// "session-done" replaces the last record. The file is written even when the event was dropped.
[[nodiscard]] std::expected<void, AppError> append_event_admitted(std::string_view project_id,
                                                                  std::string_view session_id,
                                                                  const nlohmann::json& event);

// Whether the session's log holds 500 events or more; false on any failure.
bool event_log_is_capped(std::string_view project_id, std::string_view session_id);

// Binds the session's log to the thread (trimmed); the first bound thread stays. A session
// without a log gets a pending binding (in memory, at most 12 per file, the oldest pushed out).
// Client 400 "A design session thread id is required." for a blank thread, before any lock.
[[nodiscard]] std::expected<void, AppError> bind_thread_admitted(std::string_view project_id,
                                                                 std::string_view session_id,
                                                                 std::string_view thread_id);

// Opens an account write on the current generation and removes every log of the session
// (nothing is written when it has none). Pending bindings stay.
[[nodiscard]] std::expected<void, AppError> delete_log(std::string_view project_id,
                                                       std::string_view session_id);

// The pending thread of a session's log file, if one is queued. For tests and diagnostics.
std::optional<std::string> pending_thread_binding(const std::filesystem::path& path,
                                                  std::string_view session_id);

}  // namespace zorv::design

template <>
struct zorv::json::Describe<zorv::design::DesignSessionEventRecord> {
  static void read_json(Reader& r, zorv::design::DesignSessionEventRecord& out);
  static void write_json(Writer& w, const zorv::design::DesignSessionEventRecord& v);
};

template <>
struct zorv::json::Describe<zorv::design::DesignSessionLog> {
  static void read_json(Reader& r, zorv::design::DesignSessionLog& out);
  static void write_json(Writer& w, const zorv::design::DesignSessionLog& v);
};
