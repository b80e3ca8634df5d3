/*
 * Keeps the list of a chat folder's threads in step with the transcripts beside it. Loading is the
 * centre: it drops deleted threads, adds rows for transcripts that have none and saves the
 * repaired list, so even a read may write the index. The other operations load the rows, change
 * one or more of them in memory and save the full list again. They share no state but the files,
 * and a caller must hold the chat store lock across the whole load, change and save, or one writer
 * would overwrite the rows of another.
 */
#include "chat_sync/thread_index.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "chat_sync/internal/store_files.hpp"
#include "chat_sync/legacy_migration.hpp"
#include "chat_sync/tombstones.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "sync/field_stamps.hpp"
#include "types/legacy_workspace.hpp"

namespace zorv::chat_sync {

namespace {

std::string index_now() { return timefmt::now_rfc3339(); }

// Runs `op` under the field-stamp lock, after a pending stamp commit was carried out, when the
// index lies under the data root.
void index_io(const fs::path& folder, const std::function<void()>& op) {
  if (internal::under_data_root(threads_path(folder))) {
    sync::field_stamps::with_registry_io(op);
  } else {
    op();
  }
}

// Rows rebuilt from transcripts that have no row, appended to `rows`; answers how many.
std::size_t append_recovered_rows(const fs::path& folder, const IdSet& tombstoned,
                                  ThreadRows& rows) {
  std::unordered_set<std::string> present;
  for (const auto& r : rows) present.insert(r.id);
  std::size_t added = 0;
  for (const auto& [id, path] : transcript_files(folder)) {
    // A transcript under a legacy alias gets no row here, and a deleted thread must not come back
    // because its transcript is still on disk.
    if (is_legacy_alias(id) || tombstoned.contains(id) || present.contains(id)) continue;
    rows.push_back(recovered_thread(folder, path, id));
    present.insert(id);
    ++added;
  }
  return added;
}

// The `keep_split` values that the index file carries, by row id (the first row of an id).
std::map<std::string, nlohmann::json, std::less<>> kept_split_marks(const fs::path& index) {
  std::map<std::string, nlohmann::json, std::less<>> out;
  std::string bytes;
  try {
    if (!internal::is_file(index)) return out;
    bytes = internal::read_file_bytes(index);
  } catch (const AppError&) {
    return out;
  }
  // Cheap test first: most indexes hold no mark at all.
  if (bytes.find("\"keep_split\"") == std::string::npos) return out;
  const nlohmann::json doc = json::parse_value_or_discarded(bytes);
  if (!doc.is_array()) return out;
  for (const auto& row : doc) {
    if (!row.is_object()) continue;
    const auto id = row.find("id");
    const auto mark = row.find("keep_split");
    if (id == row.end() || !id->is_string() || mark == row.end()) continue;
    out.try_emplace(id->get<std::string>(), *mark);
  }
  return out;
}

// The marks come from the index on disk and not from the rows, so this must run before that file
// is replaced. A mark whose row is gone from `rows` is dropped with it.
std::string index_bytes(const fs::path& index, const ThreadRows& rows) {
  std::string bytes = chat::thread_list_file_form(rows);
  const auto marks = kept_split_marks(index);
  if (marks.empty()) return bytes;
  // Parsed with the key order kept, so adding a mark does not reorder the other fields of a row.
  auto doc = json::parse_ordered_value(bytes);
  if (!doc) return bytes;
  bool any = false;
  for (auto& row : *doc) {
    const auto it = marks.find(row["id"].get<std::string>());
    if (it == marks.end()) continue;
    row["keep_split"] = nlohmann::ordered_json(it->second);
    any = true;
  }
  return any ? json::dump_pretty(*doc) : bytes;
}

// The pointer leads into the vector; adding or erasing rows makes it invalid.
chat::ChatThread* find_row(ThreadRows& rows, std::string_view id) {
  for (auto& r : rows) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Fills blank fields only and reports whether it did, which tells the callers if a save is due. A
// project id or scope already set stays.
bool fill_context(chat::ChatThread& row, std::string_view context_id) {
  bool changed = false;
  if (row.project_id.empty()) {
    row.project_id = std::string(context_id);
    changed = true;
  }
  if (row.scope.empty()) {
    row.scope = std::string(scope_word_of(context_id));
    changed = true;
  }
  return changed;
}

}  // namespace

bool is_legacy_alias(std::string_view thread_id) {
  return thread_id == "default" || thread_id == "main" || thread_id == "chat";
}

// Loads the index and repairs it. With 3 rows, 1 of them tombstoned, and 2 transcripts without a
// row, it answers 4 rows and saves them. An index that fails to load is rebuilt from the
// transcripts.
ThreadRows try_load_threads_at(const fs::path& folder) {
  const IdSet tombstoned = load_thread_tombstones(folder);
  const fs::path index = threads_path(folder);
  std::optional<ThreadRows> read;
  std::optional<AppError> read_error;
  // Only the read happens inside; the outcome is carried out in `read` or `read_error`, of which
  // exactly one is set. The repair below saves through save_threads_at, which enters index_io
  // itself, so the two are not nested.
  index_io(folder, [&] {
    auto loaded = fsutil::load_present_or_err(
        index, [](std::string_view bytes) -> std::expected<ThreadRows, AppError> {
          auto rows = chat::read_thread_list(bytes);
          if (!rows) return std::unexpected(rows.error().to_app_error());
          return std::move(*rows);
        });
    if (!loaded) {
      read_error = std::move(loaded.error());
    } else {
      // No stored list counts as an empty one, not as a failure.
      read = loaded->value_or(ThreadRows{});
    }
  });

  if (read) {
    ThreadRows rows = std::move(*read);
    const std::size_t removed = std::erase_if(
        rows, [&](const chat::ChatThread& r) { return tombstoned.contains(r.id); });
    const std::size_t added = append_recovered_rows(folder, tombstoned, rows);
    if (removed > 0 || added > 0) save_threads_at(folder, rows);
    return rows;
  }
  ThreadRows rows;
  // With no transcript to rebuild from, the original error goes to the caller. Saving here would
  // replace an unreadable index with an empty list.
  if (append_recovered_rows(folder, tombstoned, rows) == 0) throw std::move(*read_error);
  save_threads_at(folder, rows);
  return rows;
}

void save_threads_at(const fs::path& folder, const ThreadRows& rows) {
  const fs::path index = threads_path(folder);
  internal::make_dirs(index.parent_path());
  // The bytes are built inside the callback so that reading the old marks and writing the new file
  // fall under one hold of the lock.
  index_io(folder, [&] { internal::check(fsutil::save_with_backup(index, index_bytes(index, rows))); });
}

std::string thread_index_bytes(const fs::path& folder, const ThreadRows& rows) {
  return index_bytes(threads_path(folder), rows);
}

// A legacy alias stands for itself only while the index has a row of that id; otherwise it leads
// to the general thread. Other ids pass through without a check that they exist.
std::string effective_thread_id(const fs::path& folder, std::string_view thread_id) {
  if (!is_legacy_alias(thread_id)) return std::string(thread_id);
  for (const auto& r : try_load_threads_at(folder)) {
    if (r.id == thread_id) return std::string(thread_id);
  }
  return std::string(kGeneralThread);
}

ThreadRows list_threads(std::string_view context_id) {
  const fs::path folder = context_dir(context_id);
  ChatStoreLock lock;
  // Migration runs before anything reads the index, and the general thread is ensured before the
  // load, so the answer holds both.
  migrate_legacy_unlocked(lock, folder, context_id);
  ensure_thread_at(folder, context_id, kGeneralThread);
  ThreadRows rows = try_load_threads_at(folder);
  bool filled = false;
  // The call stands left of `||` on purpose: the other way round, the first filled row would
  // short-circuit the rest and leave them blank.
  for (auto& r : rows) filled = fill_context(r, context_id) || filled;
  if (filled) save_threads_at(folder, rows);
  return rows;
}

void ensure_thread_at(const fs::path& folder, std::string_view context_id,
                      std::string_view thread_id) {
  const std::string id = effective_thread_id(folder, thread_id);
  check_thread_id(id);
  // Asking for a deleted thread is an error and does not create it anew.
  if (load_thread_tombstones(folder).contains(id))
    throw AppError::config("chat thread " + id + " was deleted");
  ThreadRows rows = try_load_threads_at(folder);
  // An existing row keeps its title and times; only a blank project id or scope is filled.
  if (chat::ChatThread* row = find_row(rows, id)) {
    if (fill_context(*row, context_id)) save_threads_at(folder, rows);
    return;
  }
  chat::ChatThread fresh;
  fresh.id = id;
  fresh.project_id = std::string(context_id);
  fresh.scope = std::string(scope_word_of(context_id));
  fresh.title = std::string(id == kGeneralThread ? kGeneralTitle : kNewChatTitle);
  fresh.created_at = index_now();
  upsert_thread_at(folder, fresh);
}

// False means that nothing was written, either because the thread was deleted or because the row
// already matched.
bool upsert_thread_at(const fs::path& folder, const chat::ChatThread& thread) {
  if (load_thread_tombstones(folder).contains(thread.id)) return false;
  ThreadRows rows = try_load_threads_at(folder);
  if (!upsert_thread_rows(rows, thread)) return false;
  save_threads_at(folder, rows);
  return true;
}

// Merges in memory; saving is up to the caller. In an existing row the project id and scope are
// only filled when blank, while title, archived flag and agent id follow the incoming row. Its
// creation time and activity fields are left as they are.
bool upsert_thread_rows(ThreadRows& rows, const chat::ChatThread& incoming) {
  const std::string title(text::trim(incoming.title));
  if (chat::ChatThread* row = find_row(rows, incoming.id)) {
    bool changed = false;
    if (row->project_id.empty() && !incoming.project_id.empty()) {
      row->project_id = incoming.project_id;
      changed = true;
    }
    if (row->scope.empty()) {
      row->scope = std::string(scope_word_of(incoming.project_id));
      changed = true;
    }
    // A blank incoming title means no change, so it cannot erase the present one.
    if (!title.empty() && title != row->title) {
      row->title = title;
      changed = true;
    }
    if (row->archived != incoming.archived) {
      row->archived = incoming.archived;
      changed = true;
    }
    if (row->agent_id != incoming.agent_id) {
      row->agent_id = incoming.agent_id;
      changed = true;
    }
    return changed;
  }
  chat::ChatThread fresh = incoming;
  // Derived from the project id even when the incoming row names a scope.
  fresh.scope = std::string(scope_word_of(incoming.project_id));
  fresh.title = title.empty() ? std::string(kNewChatTitle) : title;
  if (fresh.created_at.empty()) fresh.created_at = index_now();
  rows.push_back(std::move(fresh));
  return true;
}

// Recomputes the activity fields from the full message list, so running it again gives the same
// row. A thread without a row is left without one.
void restamp_thread_from_list(const fs::path& folder, std::string_view thread_id,
                              const std::vector<nlohmann::json>& messages) {
  ThreadRows rows = try_load_threads_at(folder);
  chat::ChatThread* row = find_row(rows, thread_id);
  if (!row) return;
  const chat::ChatThread before = *row;
  row->message_count = messages.size();
  if (!messages.empty()) {
    const nlohmann::json& last = messages.back();
    // When the last message has no timestamp, the earlier activity time stays while the preview
    // still moves on.
    if (const std::string_view ts = timestamp_of(last); !ts.empty())
      row->last_message_at = std::string(ts);
    row->last_preview = message_preview(last);
    // Only the default title is replaced, so a title that was set earlier survives.
    if (row->title == kNewChatTitle) {
      for (const auto& m : messages) {
        const auto role = m.is_object() ? m.find("role") : m.end();
        if (!m.is_object() || role == m.end() || *role != "user") continue;
        const auto content = m.find("content");
        const std::string title =
            content != m.end() && content->is_string()
                ? auto_title(content->get_ref<const std::string&>())
                : std::string();
        if (!title.empty()) row->title = title;
        // The first user message decides alone. If it gives no title, the default stays and later
        // messages are not tried.
        break;
      }
    }
  } else {
    row->last_message_at.reset();
    row->last_preview.reset();
  }
  // A row that already matches the list is not written again: reruns after a stop write nothing.
  if (*row != before) save_threads_at(folder, rows);
}

// Adds one message to the row without reading the transcript. Unlike the restamp above it is not
// repeatable: a second call for the same message counts it twice.
void stamp_thread_activity_at(const fs::path& folder, std::string_view thread_id,
                              const chat::ChatMessageWire& message) {
  ThreadRows rows = try_load_threads_at(folder);
  chat::ChatThread* row = find_row(rows, thread_id);
  if (!row) return;
  const std::string at = message.created_at.empty() ? index_now() : message.created_at;
  // Compared as strings. An older message arriving late does not push back the time and preview,
  // but it is still counted below; on equal times the newer call wins.
  if (!row->last_message_at || *row->last_message_at <= at) {
    row->last_message_at = at;
    row->last_preview = std::string(text::cut_to_chars(message.content, 80));
  }
  row->message_count += 1;
  if (message.role == "user" && row->title == kNewChatTitle) {
    if (std::string title = auto_title(message.content); !title.empty()) row->title = title;
  }
  save_threads_at(folder, rows);
}

// Takes the first line that holds text, at most 40 characters of it. From "\n Plan trip \r\nmore"
// the first trim removes the leading break, the cut leaves "Plan trip \r", and the result is "Plan
// trip".
std::string auto_title(std::string_view input) {
  std::string_view s = text::trim(input);
  std::string_view line = s.substr(0, s.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim(line);
  return text::truncate_chars_with_ellipsis(line, 40, text::CutEnd::trim_white_space);
}

std::string message_preview(const nlohmann::json& message) {
  if (!message.is_object()) return {};
  const auto content = message.find("content");
  if (content == message.end() || !content->is_string()) return {};
  return std::string(text::cut_to_chars(content->get_ref<const std::string&>(), 80));
}

// The refresh is a side effect that must not fail the chat change before it, so errors are
// swallowed. A missing record is not created, and one that does not parse is left as it is.
void touch_workspace_stamp(const fs::path& folder) noexcept {
  try {
    const fs::path file = folder / ".workspace.json";
    if (!internal::is_file(file)) return;
    auto ws = json::from_text<types::Workspace>(internal::read_file_bytes(file));
    if (!ws) return;
    ws->updated_at = index_now();
    (void)fsutil::write_atomic(file, json::to_pretty(*ws));
  } catch (...) {
  }
}

std::vector<std::pair<std::string, fs::path>> transcript_files(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> out;
  const fs::path chats = folder / "chats";
  // A context without a chats folder has no transcripts, which is no error.
  if (!internal::is_dir(chats)) return out;
  std::error_code ec;
  fs::directory_iterator it(chats, ec), end;
  if (ec) throw AppError::from_error_code(ec);
  for (; it != end; it.increment(ec)) {
    if (ec) throw AppError::from_error_code(ec);
    const bool regular = it->is_regular_file(ec);
    if (ec) throw AppError::from_error_code(ec);
    if (!regular) continue;
    const std::string name = text::from_utf8_lossy(it->path().filename().native());
    // The leading dot test keeps out .threads.json, which lies in the same folder and also ends in
    // .json.
    if (!name.ends_with(".json") || name.size() <= 5 || name.starts_with('.')) continue;
    // Cuts the 5 characters of ".json": "general.json" gives "general".
    std::string id = name.substr(0, name.size() - 5);
    internal::check(fsutil::safe_segment(id));
    out.emplace_back(std::move(id), it->path());
  }
  // When increment fails the iterator becomes the end iterator, so the loop stops without reaching
  // its own check. Without this one a broken listing would pass for a complete one.
  if (ec) throw AppError::from_error_code(ec);
  // Directory order is unspecified; sorting makes recovered rows join the index in the same order
  // on each run.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Builds a row from the transcript alone and writes nothing. Project id and scope stay unset here;
// fill_context supplies them later.
chat::ChatThread recovered_thread(const fs::path& folder, const fs::path& transcript,
                                  std::string_view thread_id) {
  const IdSet tombstoned = load_tombstones(folder, thread_id);
  Messages list = internal::load_json_array(transcript);
  // Removed messages go first, so that they affect neither title, preview, times nor count. A
  // message without an id cannot be matched to a tombstone and stays.
  std::erase_if(list, [&](const nlohmann::json& m) {
    const std::string_view id = id_of(m);
    return !id.empty() && tombstoned.contains(std::string(id));
  });
  chat::ChatThread row;
  row.id = std::string(thread_id);
  // Stands only when no message has a timestamp; otherwise the first one found in list order
  // replaces it.
  row.created_at = index_now();
  for (const auto& m : list) {
    if (const std::string_view ts = timestamp_of(m); !ts.empty()) {
      row.created_at = std::string(ts);
      break;
    }
  }
  if (thread_id == kGeneralThread) {
    row.title = std::string(kGeneralTitle);
  } else {
    row.title = std::string(kRecoveredTitle);
    for (const auto& m : list) {
      if (!m.is_object()) continue;
      const auto role = m.find("role");
      if (role == m.end() || *role != "user") continue;
      const auto content = m.find("content");
      if (content != m.end() && content->is_string()) {
        if (std::string title = auto_title(content->get_ref<const std::string&>()); !title.empty())
          row.title = std::move(title);
      }
      // Stops at the first user message even when it gives no title, and the recovered title then
      // stays.
      break;
    }
  }
  if (!list.empty()) {
    if (const std::string_view ts = timestamp_of(list.back()); !ts.empty())
      row.last_message_at = std::string(ts);
    row.last_preview = message_preview(list.back());
  }
  row.message_count = list.size();
  return row;
}

}  // namespace zorv::chat_sync
