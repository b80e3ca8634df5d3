#include "migrate/split_threads.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_sync/contexts.hpp"
#include "chat_sync/thread_index.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "migrate/chat_scan.hpp"
#include "migrate/internal/thread_list_io.hpp"
#include "store/fsutil.hpp"

namespace zorv::migrate::migrations {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

void split_check(const fsutil::Status& status) {
  if (!status) throw status.error();
}

bool split_is_file(const fs::path& path) {
  std::error_code ec;
  const bool file = fs::is_regular_file(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw AppError::from_error_code(ec);
  return file;
}

std::vector<Json>::iterator split_general_entry(std::vector<Json>& rows) {
  return std::find_if(rows.begin(), rows.end(), [](const Json& row) {
    if (!row.is_object()) return false;
    const auto id = row.find("id");
    return id != row.end() && id->is_string() &&
           id->get_ref<const std::string&>() == chat_sync::kGeneralThread;
  });
}

// The fold record ("merged_from", "merged_at") of the index's first "general" row.
Json split_fold_record(const fs::path& index) {
  Json record = Json::object();
  internal::with_thread_list_io(index, [&] {
    std::vector<Json> rows = read_json_array(index);
    const auto general = split_general_entry(rows);
    if (general == rows.end()) return;
    for (const char* key : {"merged_from", "merged_at"}) {
      if (const auto it = general->find(key); it != general->end()) record[key] = *it;
    }
  });
  return record;
}

// Puts back the members of an earlier fold record that the thread store's rewrite of the index
// dropped (it writes the members of its own record only).
void split_restore_fold_record(const fs::path& index, const Json& record) {
  if (record.empty()) return;
  internal::with_thread_list_io(index, [&] {
    std::vector<Json> rows = read_json_array(index);
    const auto general = split_general_entry(rows);
    if (general == rows.end()) return;
    bool restored = false;
    for (const auto& [key, value] : record.items()) {
      if (general->contains(key)) continue;
      (*general)[key] = value;
      restored = true;
    }
    if (restored) split_check(fsutil::save_with_backup(index, json::dump_pretty(Json(rows))));
  });
}

}  // namespace

bool keep_split_thread(const fs::path& context_dir, std::string_view thread_id) {
  split_check(fsutil::safe_segment(thread_id));
  const chat_sync::ChatStoreLock lock;
  const fs::path index = chat_sync::threads_path(context_dir);
  bool marked = false;
  internal::with_thread_list_io(index, [&] {
    std::vector<Json> rows = read_json_array(index);
    for (Json& row : rows) {
      if (!row.is_object()) continue;
      const auto id = row.find("id");
      if (id == row.end() || !id->is_string() || id->get_ref<const std::string&>() != thread_id)
        continue;
      row["keep_split"] = true;
      marked = true;
    }
    if (marked) split_check(fsutil::save_with_backup(index, json::dump_pretty(Json(rows))));
  });
  return marked;
}

std::optional<ReunifyReport> merge_registered_thread(const fs::path& context_dir,
                                                     std::string_view thread_id) {
  split_check(fsutil::safe_segment(thread_id));
  if (thread_id == chat_sync::kGeneralThread) return std::nullopt;
  // Also refuses the store's own dot files (".threads" would be the index).
  const fs::path source = chat_sync::thread_path(context_dir, thread_id);
  // The chat store writes these files at run time: the fold runs under its lock.
  const chat_sync::ChatStoreLock lock;
  if (!split_is_file(source) || read_json_array(source).empty()) return std::nullopt;
  const fs::path index = chat_sync::threads_path(context_dir);
  const auto refresh = [&](const std::vector<Json>& general) {
    const Json earlier = split_fold_record(index);
    chat_sync::restamp_thread_from_list(context_dir, chat_sync::kGeneralThread, general);
    split_restore_fold_record(index, earlier);
    chat_sync::touch_workspace_stamp(context_dir);
  };
  // Without a row of "general" the store's refresh would recover one with no context, and the
  // fold would then only add its record to that row. The fold makes the row (with the context
  // the folder names) and the store refreshes it afterwards.
  bool had_general_row = false;
  internal::with_thread_list_io(index, [&] {
    std::vector<Json> rows = read_json_array(index);
    had_general_row = split_general_entry(rows) != rows.end();
  });
  std::vector<Json> folded;
  std::optional<ReunifyReport> report = merge_into_general(
      context_dir, {SourceThread{std::string(thread_id), source}}, true,
      [&](const std::vector<Json>& general) {
        if (had_general_row) {
          refresh(general);
        } else {
          folded = general;
        }
      });
  if (report && !had_general_row) refresh(folded);
  return report;
}

}  // namespace zorv::migrate::migrations
