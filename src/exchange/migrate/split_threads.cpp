#include "migrate/split_threads.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "chat_sync/contexts.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/tombstones.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "migrate/chat_scan.hpp"
#include "store/fsutil.hpp"
#include "sync/field_stamps.hpp"

namespace zorv::migrate::migrations {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

void split_check(const fsutil::Status& status) {
  if (!status) throw status.error();
}

// The index lives under the data root in every real context: its reads and writes then go
// through the field-stamp store lock, as the thread store's own do.
template <class Op> void split_index_io(const fs::path& index, Op&& op) {
  if (fsutil::is_within(index, fsutil::data_root_location())) {
    sync::field_stamps::with_registry_io(op);
  } else {
    op();
  }
}

bool split_is_file(const fs::path& path) {
  std::error_code ec;
  const bool file = fs::is_regular_file(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw AppError::from_error_code(ec);
  return file;
}

// "<name>.bak.merged-<id>", then with "-2", "-3" ... until nothing has that name.
fs::path split_backup_name(const fs::path& source, std::string_view thread_id) {
  const std::string base = source.filename().string() + ".bak.merged-" + std::string(thread_id);
  fs::path candidate = source.parent_path() / base;
  for (int n = 2;; ++n) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    candidate = source.parent_path() / (base + "-" + std::to_string(n));
  }
}

}  // namespace

bool keep_split_thread(const fs::path& context_dir, std::string_view thread_id) {
  split_check(fsutil::safe_segment(thread_id));
  const chat_sync::ChatStoreLock lock;
  const fs::path index = chat_sync::threads_path(context_dir);
  bool marked = false;
  split_index_io(index, [&] {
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
  const chat_sync::ChatStoreLock lock;
  if (!split_is_file(source)) return std::nullopt;
  const std::vector<Json> incoming = read_json_array(source);
  if (incoming.empty()) return std::nullopt;

  const fs::path general_path = chat_sync::thread_path(context_dir, chat_sync::kGeneralThread);
  const chat_sync::IdSet deleted =
      chat_sync::load_tombstones(context_dir, chat_sync::kGeneralThread);
  const auto is_deleted = [&](const Json& m) {
    const std::string_view id = chat_sync::id_of(m);
    return !id.empty() && deleted.contains(std::string(id));
  };
  chat_sync::Messages general = chat_sync::load_raw(general_path);
  std::erase_if(general, is_deleted);
  const std::size_t before = general.size();
  for (const Json& m : incoming) {
    if (!is_deleted(m)) (void)chat_sync::merge_message(general, m);
  }
  ReunifyReport report;
  report.merged_from.emplace_back(thread_id);
  report.messages_added = general.size() - before;

  chat_sync::save_raw(general_path, general);
  chat_sync::restamp_thread_from_list(context_dir, chat_sync::kGeneralThread, general);
  // The transcript moves away before its row goes: a row without a transcript is an empty
  // thread, while a transcript without a row would come back as a recovered thread.
  split_check(fsutil::rename_durable(source, split_backup_name(source, thread_id)));
  chat_sync::ThreadRows rows = chat_sync::try_load_threads_at(context_dir);
  if (std::erase_if(rows, [&](const auto& row) { return row.id == thread_id; }) > 0)
    chat_sync::save_threads_at(context_dir, rows);
  chat_sync::touch_workspace_stamp(context_dir);
  return report;
}

}  // namespace zorv::migrate::migrations
