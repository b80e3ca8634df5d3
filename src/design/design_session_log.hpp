#pragma once
// zorv::design design session logs: the per-project file "design-sessions.json" in the project's
// chat-scope folder, one DesignSessionLog per design session (its thread, start time and the
// events it emitted), its records, reader and writer, and the one process-wide lock that every
// read-modify-write of any project's log file holds.
//
// Account checks: load_logs_admitted does not check the account; its callers have opened an
// account-scoped write for the expected generation before calling.
// Threads: any thread. Failures are AppError values.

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
  std::optional<std::string> thread_id;  // none (written as null; absent also read): no thread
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
