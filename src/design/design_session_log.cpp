/*
 * Reads and writes a project's design session logs as one JSON list and maps the two record types
 * to their JSON keys. A load turns the file's bytes into a vector through the JSON reader; a write
 * replaces the whole list. To change a log, a caller takes design_session_log_lock(), calls
 * load_logs_at, edits the vector and passes it to write_logs under the same lock, since letting go
 * in between could lose another thread's change.
 */
#include "design/design_session_log.hpp"

#include <tuple>
#include <utility>

#include "store/fsutil.hpp"
#include "workspace/paths.hpp"

namespace zorv::design {

namespace {

// The key strings are the stored format: after a rename, files written earlier would no longer
// match.
struct DesignSessionEventRecordTable {
  static constexpr std::string_view name = "DesignSessionEventRecord";
  static constexpr auto fields =
      ::zorv::json::field_table(json::field("at", &DesignSessionEventRecord::at),
                      json::field("event", &DesignSessionEventRecord::event));
};

struct DesignSessionLogTable {
  static constexpr std::string_view name = "DesignSessionLog";
  static constexpr auto fields = ::zorv::json::field_table(
      json::field("sessionId", &DesignSessionLog::session_id),
      json::field("projectId", &DesignSessionLog::project_id),
      json::field("threadId", &DesignSessionLog::thread_id),
      json::field("startedAt", &DesignSessionLog::started_at),
      json::field("events", &DesignSessionLog::events));
};

}  // namespace

// The mutex is not recursive: a thread that already holds it has to call load_logs_at, because
// load_logs_admitted would lock it a second time.
std::mutex& design_session_log_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<std::vector<DesignSessionLog>, AppError> load_logs_at(
    const std::filesystem::path& path) {
  auto loaded = fsutil::load_present_or_err(
      path, [](std::string_view bytes) -> std::expected<std::vector<DesignSessionLog>, AppError> {
        auto logs = json::from_text<std::vector<DesignSessionLog>>(bytes);
        if (!logs) return std::unexpected(logs.error().to_app_error());
        return std::move(*logs);
      });
  // Two layers are unwrapped: the outer one carries a read or parse error, the inner one is empty
  // when there was nothing to load, which counts as an empty list and not as a failure.
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::vector<DesignSessionLog>{};
  return std::move(**loaded);
}

std::expected<std::vector<DesignSessionLog>, AppError> load_logs_admitted(
    std::string_view project_id) {
  auto path = workspace::design_sessions_path(project_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::lock_guard guard(design_session_log_lock());
  return load_logs_at(*path);
}

std::expected<void, AppError> write_logs(const std::filesystem::path& path,
                                         const std::vector<DesignSessionLog>& logs) {
  return fsutil::save_with_backup(path, json::to_pretty(logs));
}

}  // namespace zorv::design

void zorv::json::Describe<zorv::design::DesignSessionEventRecord>::read_json(
    Reader& r, zorv::design::DesignSessionEventRecord& out) {
  read_table<zorv::design::DesignSessionEventRecordTable>(r, out);
}
void zorv::json::Describe<zorv::design::DesignSessionEventRecord>::write_json(
    Writer& w, const zorv::design::DesignSessionEventRecord& v) {
  write_table<zorv::design::DesignSessionEventRecordTable>(w, v);
}
void zorv::json::Describe<zorv::design::DesignSessionLog>::read_json(
    Reader& r, zorv::design::DesignSessionLog& out) {
  read_table<zorv::design::DesignSessionLogTable>(r, out);
}
void zorv::json::Describe<zorv::design::DesignSessionLog>::write_json(
    Writer& w, const zorv::design::DesignSessionLog& v) {
  write_table<zorv::design::DesignSessionLogTable>(w, v);
}
