/*
 * Keeps a project's design sessions as one JSON list that is loaded whole, changed in memory and
 * written back whole, with design_session_log_lock() held throughout. append_event_admitted adds
 * events and creates logs; bind_thread_admitted sets a log's thread, or queues the binding in
 * memory when the session has no log yet. The session's next append takes the queued thread into
 * the log and clears it from the queue only once the file is written. The queue has its own mutex,
 * which its helpers release before returning, so it is not held during file work.
 */
#include "design/design_session_log.hpp"

#include <algorithm>
#include <deque>
#include <tuple>
#include <utility>

#include "core/text.hpp"
#include "core/time.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "workspace/paths.hpp"

namespace zorv::design {

namespace {

// Maps members to JSON keys. The Describe functions at the end of the file read and write through
// the same table, so a key renamed here no longer matches logs already on disk.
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
      json::field("threadId", &DesignSessionLog::thread_id, json::OmitWhenAbsent{}),
      json::field("startedAt", &DesignSessionLog::started_at),
      json::field("events", &DesignSessionLog::events));
};

struct PendingThreadBinding {
  std::filesystem::path path;
  std::string session_id;
  std::string thread_id;  // trimmed
};

struct PendingBindings {
  std::mutex mutex;
  std::deque<PendingThreadBinding> queue;  // oldest first, all files together
};

PendingBindings& pending_bindings() {
  static PendingBindings pending;
  return pending;
}

// std::filesystem::path compares element by element, so "a//b" and "a/b" are one file.
bool same_binding(const PendingThreadBinding& b, const std::filesystem::path& path,
                  std::string_view session_id) {
  return b.session_id == session_id && b.path == path;
}

std::optional<std::string> find_pending(const std::filesystem::path& path,
                                        std::string_view session_id) {
  auto& p = pending_bindings();
  const std::lock_guard lock(p.mutex);
  for (const PendingThreadBinding& b : p.queue) {
    if (same_binding(b, path, session_id)) return b.thread_id;
  }
  return std::nullopt;
}

void drop_pending(const std::filesystem::path& path, std::string_view session_id) {
  auto& p = pending_bindings();
  const std::lock_guard lock(p.mutex);
  std::erase_if(p.queue, [&](const PendingThreadBinding& b) { return same_binding(b, path, session_id); });
}

// A thirteenth session for one file pushes out that file's oldest binding; entries of other files
// stay, even older ones. The duplicate check returns during the count, so a repeated bind evicts
// nothing.
void queue_pending(const std::filesystem::path& path, std::string_view session_id,
                   std::string thread_id) {
  auto& p = pending_bindings();
  const std::lock_guard lock(p.mutex);
  std::size_t for_file = 0;
  for (const PendingThreadBinding& b : p.queue) {
    if (same_binding(b, path, session_id)) return;  // the first binding stays
    if (b.path == path) ++for_file;
  }
  if (for_file >= kMaxPendingBindings) {
    const auto oldest = std::find_if(p.queue.begin(), p.queue.end(),
                                     [&](const PendingThreadBinding& b) { return b.path == path; });
    p.queue.erase(oldest);
  }
  p.queue.push_back({path, std::string(session_id), std::move(thread_id)});
}

bool is_kind(const nlohmann::json& event, std::string_view kind) {
  if (!event.is_object()) return false;
  const auto it = event.find("kind");
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

bool holds_session_done(const DesignSessionLog& log) {
  return std::any_of(log.events.begin(), log.events.end(), [](const DesignSessionEventRecord& r) {
    return is_kind(r.event, "session-done");
  });
}

// The cap of an append: the record lands within the event cap, or is dropped.
void append_capped(DesignSessionLog& log, DesignSessionEventRecord record) {
  if (log.events.size() < kMaxLogEvents) {
    log.events.push_back(std::move(record));
    return;
  }
  // From here the log is full. With 500 records, a task event whose status is "running" is
  // dropped, while a "review" removes the first non-terminal record and joins the end, so the
  // count stays 500.
  if (!is_terminal_truth_event(record.event)) return;
  const auto oldest_open =
      std::find_if(log.events.begin(), log.events.end(), [](const DesignSessionEventRecord& r) {
        return !is_terminal_truth_event(r.event);
      });
  if (oldest_open != log.events.end()) {
    log.events.erase(oldest_open);
    log.events.push_back(std::move(record));
    return;
  }
  // Only terminal records are left, so another "review" is dropped, but a "session-done"
  // overwrites index 499, because trim_finished_logs needs it to recognise the log as finished.
  // The index exists since the size is at least 500 here.
  if (is_kind(record.event, "session-done")) log.events[kMaxLogEvents - 1] = std::move(record);
}

// Past the logs cap the oldest finished logs go, the new one included; unfinished ones stay.
void trim_finished_logs(std::vector<DesignSessionLog>& logs) {
  // All logs count towards the limit, but only finished ones can go. With 13 logs of which the
  // third is finished, that one is erased and 12 remain; with 13 unfinished logs the file keeps
  // 13. New logs are pushed at the end, so the first match is the oldest.
  while (logs.size() > kMaxFinishedLogs) {
    const auto finished = std::find_if(logs.begin(), logs.end(), holds_session_done);
    if (finished == logs.end()) return;
    logs.erase(finished);
  }
}

}  // namespace

// Not recursive: a thread that holds it must not call the functions that take it, such as
// load_logs_admitted, and uses load_logs_at and write_logs instead.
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
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The outer result carries a read or parse error, the inner optional a missing file, which
  // becomes an empty list so that the first append can create the file.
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

// Replaces the file's whole content, so the list must come from a load made under the same hold of
// the lock; otherwise another writer's events are lost.
std::expected<void, AppError> write_logs(const std::filesystem::path& path,
                                         const std::vector<DesignSessionLog>& logs) {
  return fsutil::save_with_backup(path, json::to_pretty(logs));
}

bool is_terminal_truth_event(const nlohmann::json& event) {
  if (!event.is_object()) return false;
  const auto kind = event.find("kind");
  if (kind == event.end() || !kind->is_string()) return false;
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == "review" || k == "agent-done" || k == "session-done") return true;
  // A task event counts by its status: "done" is terminal, while "running" or a missing or
  // non-string status is not, so such an event may be dropped from a full log.
  if (k != "task") return false;
  const auto task = event.find("task");
  if (task == event.end() || !task->is_object()) return false;
  const auto status = task->find("status");
  if (status == task->end() || !status->is_string()) return false;
  const std::string& st = status->get_ref<const std::string&>();
  return st == "done" || st == "failed" || st == "cancelled";
}

std::expected<void, AppError> append_event_admitted(std::string_view project_id,
                                                    std::string_view session_id,
                                                    const nlohmann::json& event) {
  auto path = workspace::design_sessions_path(project_id);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::lock_guard guard(design_session_log_lock());
  auto logs = load_logs_at(*path);
  if (!logs) return std::unexpected(std::move(logs.error()));
  // Read under the lock, so records are stamped in the order they are appended.
  std::string at = timefmt::now_rfc3339();
  const std::optional<std::string> pending = find_pending(*path, session_id);

  const auto log = std::find_if(logs->begin(), logs->end(), [&](const DesignSessionLog& l) {
    return l.session_id == session_id;
  });
  if (log != logs->end()) {
    if (!log->thread_id && pending) log->thread_id = pending;
    append_capped(*log, {std::move(at), event});
  } else {
    // Copies the time before the next line moves it, so started_at equals the first event's time.
    DesignSessionLog fresh{std::string(session_id), std::string(project_id), pending, at, {}};
    fresh.events.push_back({std::move(at), event});
    logs->push_back(std::move(fresh));
    // Trimming happens only when a log is added; a "session-done" appended to an existing log
    // leaves the number of logs unchanged until the next new session.
    trim_finished_logs(*logs);
  }
  // A failed write returns before the queue is touched, so the session's next append can still
  // apply the binding.
  if (auto written = write_logs(*path, *logs); !written) return written;
  if (pending) drop_pending(*path, session_id);
  return {};
}

bool event_log_is_capped(std::string_view project_id, std::string_view session_id) {
  auto path = workspace::design_sessions_path(project_id);
  if (!path) return false;
  const std::lock_guard guard(design_session_log_lock());
  auto logs = load_logs_at(*path);
  if (!logs) return false;
  for (const DesignSessionLog& log : *logs) {
    if (log.session_id == session_id) return log.events.size() >= kMaxLogEvents;
  }
  return false;
}

std::expected<void, AppError> bind_thread_admitted(std::string_view project_id,
                                                   std::string_view session_id,
                                                   std::string_view thread_id) {
  auto path = workspace::design_sessions_path(project_id);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string_view trimmed = text::trim(thread_id);
  if (trimmed.empty()) {
    return std::unexpected(AppError::client(400, "A design session thread id is required."));
  }
  const std::lock_guard guard(design_session_log_lock());
  auto logs = load_logs_at(*path);
  if (!logs) return std::unexpected(std::move(logs.error()));
  for (DesignSessionLog& log : *logs) {
    if (log.session_id != session_id) continue;
    // Succeeds even when the log holds a different thread, so the result does not tell a caller
    // which one is bound.
    if (log.thread_id) return {};
    log.thread_id = std::string(trimmed);
    return write_logs(*path, *logs);
  }
  // Still under the log lock, so no append can create the log between the search above and the
  // queueing.
  queue_pending(*path, session_id, std::string(trimmed));
  return {};
}

std::expected<void, AppError> delete_log(std::string_view project_id, std::string_view session_id) {
  // Declared before the lock guard, so the account write stays open until after the log lock is
  // released.
  auto write = account_boundary::begin_current_write();
  if (!write) return std::unexpected(std::move(write.error()));
  auto path = workspace::design_sessions_path(project_id);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::lock_guard guard(design_session_log_lock());
  auto logs = load_logs_at(*path);
  if (!logs) return std::unexpected(std::move(logs.error()));
  const auto removed = std::erase_if(
      *logs, [&](const DesignSessionLog& log) { return log.session_id == session_id; });
  if (removed == 0) return {};
  return write_logs(*path, *logs);
}

// Does not take the log lock, so an append running meanwhile may be about to drop the binding
// returned here.
std::optional<std::string> pending_thread_binding(const std::filesystem::path& path,
                                                  std::string_view session_id) {
  return find_pending(path, session_id);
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
