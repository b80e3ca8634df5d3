/*
 * Keeps the hooks, their warning and the counters in one process-wide registry, filled on first
 * use and replaced whole by each reload, and writes and reads the firing log. read_files builds a
 * fresh Registry without the registry lock and swap_in puts it in place. When both mutexes are
 * needed, g_reload_mutex comes before g_registry_mutex. A thread that holds a LockedRegistry must
 * let it go before calling reload, save_hooks, list_state or loaded_registry again, since the
 * mutex is not recursive.
 */
#include "hooks/hook_registry.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/fsutil.hpp"

namespace zorv::hooks {

namespace fs = std::filesystem;

namespace {

std::mutex g_registry_mutex;
// An empty cell means "not loaded yet", which differs from a loaded registry without hooks; only
// the first makes loaded_registry read the files.
std::optional<Registry>& registry_cell() {
  static std::optional<Registry> cell;
  return cell;
}
// Held from reading the files to the swap, so reloads land in the order they read.
std::mutex g_reload_mutex;

std::optional<shell::AppHandle>& app_cell() {
  static std::optional<shell::AppHandle> cell;
  return cell;
}
std::mutex g_app_mutex;

// The two files are judged apart: an invalid hooks file leaves the list empty and sets the
// warning, yet the counters are still loaded.
Registry read_files() {
  Registry fresh;
  if (auto bytes = fsutil::read_file_bytes(hooks_file_path())) {
    auto file = json::from_text<HooksFile>(*bytes);
    if (file) {
      fresh.hooks = std::move(file->hooks);
    } else {
      fresh.warning = invalid_file_warning(file.error().message());
      log::logger("zorv_lib::hooks")->warn("{}", *fresh.warning);
    }
  }
  if (auto bytes = fsutil::read_file_bytes(counts_path())) {
    if (auto counts = json::from_text<Counts>(*bytes)) fresh.counts = std::move(*counts);
  }
  return fresh;
}

void swap_in(Registry fresh) {
  std::lock_guard lock(g_registry_mutex);
  registry_cell() = std::move(fresh);
}

}  // namespace

std::string invalid_file_warning(std::string_view reader_message) {
  return "hooks.json is invalid (" + std::string(reader_message) +
         ") \u2014 every hook is disabled until it's fixed";
}

fs::path hooks_file_path() { return fsutil::data_root() / "hooks.json"; }
fs::path log_path() { return fsutil::data_root() / "hooks" / "hooks.log.jsonl"; }
fs::path counts_path() { return fsutil::data_root() / "hooks" / "counts.json"; }

void reload() {
  std::lock_guard serial(g_reload_mutex);
  swap_in(read_files());
}

LockedRegistry loaded_registry() {
  std::unique_lock lock(g_registry_mutex);
  if (!registry_cell()) {
    // Released before loading because g_reload_mutex has to be taken first, and because the file
    // reads would otherwise block every user of the registry.
    lock.unlock();
    {
      std::lock_guard serial(g_reload_mutex);
      bool present;
      {
        // The check has a scope of its own so that the lock is gone before swap_in takes the same
        // mutex; holding on to it would deadlock.
        std::lock_guard check(g_registry_mutex);
        present = registry_cell().has_value();
      }
      // A reload that finished meanwhile (a save's) is newer than what this one would read.
      if (!present) swap_in(read_files());
    }
    lock.lock();
  }
  // The pointer stays good for as long as the lock moved in beside it, since the cell is changed
  // only under that mutex.
  return LockedRegistry(std::move(lock), &*registry_cell());
}

void set_app_handle(const shell::AppHandle& app) {
  std::lock_guard lock(g_app_mutex);
  if (!app_cell()) app_cell() = app;
}

std::optional<shell::AppHandle> app_handle() {
  std::lock_guard lock(g_app_mutex);
  return app_cell();
}

void note_firing(HookEvent event, const HookAction& action, std::string_view status,
                 std::optional<nlohmann::json> detail) {
  const FiringRecord row{.ts = timefmt::rfc3339(zorv::clock().now_utc()),
                         .event = event_name(event),
                         .action = std::string(action_type_name(action)),
                         .status = std::string(status),
                         .detail = std::move(detail)};
  const fs::path log = log_path();
  std::error_code ec;
  fsutil::create_private_dirs(log.parent_path(), ec);
  if (ec) {
    log::logger("zorv_lib::hooks")
        ->warn("hooks: could not write firing record: {}", ec.message());
    return;
  }
  if (auto appended = fsutil::append_jsonl_capped(log, json::to_compact(row), kLogCap, kLogBackups);
      !appended) {
    log::logger("zorv_lib::hooks")
        ->warn("hooks: could not write firing record: {}", appended.error().message());
  }
}

std::vector<FiringRecord> recent_firings(std::size_t limit) {
  const fs::path log = log_path();
  std::error_code ec;
  (void)fs::status(log, ec);
  // A log whose status cannot be read counts as missing and gives an empty list, not an error.
  if (ec || !fs::exists(log, ec)) return {};
  auto bytes = fsutil::read_file_bytes(log);
  if (!bytes) throw std::move(bytes.error());
  // Checked over the whole file, so one bad byte fails the call, whereas a line that is valid text
  // but not a record is merely skipped below.
  if (!text::is_valid_utf8(*bytes))
    throw AppError::io(IoKind::InvalidData, "stream did not contain valid UTF-8");
  std::vector<FiringRecord> rows;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a line feed is still taken: `end` is npos, `line` is all that remains,
    // and the empty rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::trim(line).empty()) continue;
    if (auto row = json::from_text<FiringRecord>(line)) rows.push_back(std::move(*row));
  }
  // The log is in append order, so the limit is applied after reversing: rows A, B, C with limit 2
  // become C, B, A and then C, B. Every row is parsed whatever the limit.
  std::reverse(rows.begin(), rows.end());
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

void save_hooks(const std::vector<Hook>& hooks) {
  const std::string text = json::to_pretty(HooksFile{.hooks = hooks});
  if (auto written = fsutil::write_atomic(hooks_file_path(), text); !written)
    throw std::move(written.error());
  // Reads the file back instead of installing `hooks` directly, so the registry holds what a fresh
  // start would load, with the counters taken from their file as well.
  reload();
}

HooksState list_state() {
  const LockedRegistry reg = loaded_registry();
  // The copies are made before `reg` is destroyed, hence under the lock, and the caller gets a
  // snapshot that later reloads do not touch.
  return HooksState{.hooks = reg->hooks, .warning = reg->warning, .counts = reg->counts};
}

void reset_registry_for_test() {
  // Taken first, as in a load, so that a load under way finishes before the cell is emptied and
  // cannot fill it again afterwards.
  std::lock_guard serial(g_reload_mutex);
  std::lock_guard lock(g_registry_mutex);
  registry_cell().reset();
}

}  // namespace zorv::hooks
