/*
 * Turns a scope text into its telemetry folder, appends entries there as JSON lines, and serves
 * parsed day files from a process-wide cache. A write resolves and creates the folder, appends,
 * and then reports the changed file to both the entry cache and internal::note_append. A read
 * stats the file first and reuses the shared list while the signature still matches; otherwise it
 * parses without holding the lock and stores the result unless an append was noted meanwhile.
 * Slots, loads in progress and the use counter share one mutex.
 */
#include "usage/scope_telemetry.hpp"

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "usage/internal/files.hpp"
#include "usage/internal/path_key.hpp"
#include "usage/internal/window_index.hpp"
#include "usage/neighbours.hpp"

namespace zorv::usage {
namespace {

namespace fs = std::filesystem;

// What stat can tell about a file's content. Device and inode reveal another file put under the
// same path, size and the two time parts reveal a rewrite, and the defaulted comparison needs all
// five to match.
struct FileSig {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0;
  long mtime_nsec = 0;
  bool operator==(const FileSig&) const = default;
};

FileSig sig_of(const struct stat& st) {
  return FileSig{st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                 st.st_mtim.tv_nsec};
}

class EntriesCache {
 public:
  EntryList load(const fs::path& path);
  void note_append(const fs::path& file);
  std::size_t size() {
    std::lock_guard lock(mu_);
    return slots_.size();
  }
  bool holds(const fs::path& path) {
    std::lock_guard lock(mu_);
    return slots_.contains(internal::path_key(path));
  }
  void clear() {
    std::lock_guard lock(mu_);
    slots_.clear();
  }

 private:
  struct Slot {
    FileSig sig;
    EntryList list;
    // Value of tick_ at the latest hit or store, so the smallest one marks the least recently used
    // slot.
    std::uint64_t last_use = 0;
  };
  // Loads in progress for a path, and the appends that reached the path while they ran: a load
  // that saw an append start after it began does not store what it read.
  struct Loading {
    std::uint32_t readers = 0;
    std::uint64_t generation = 0;
  };

  // Call with mu_ held, once for each load that raised readers. Dropping the record at zero limits
  // loading_ to paths being read; the generation may then restart at 0 because no running load
  // still remembers an older value.
  void end_loading(const std::string& key) {
    auto it = loading_.find(key);
    if (it != loading_.end() && --it->second.readers == 0) loading_.erase(it);
  }

  std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
  std::unordered_map<std::string, Loading> loading_;
  std::uint64_t tick_ = 0;
};

EntriesCache& cache() {
  static EntriesCache c;
  return c;
}

std::vector<chat::TelemetryEntry> parse_day_file(const fs::path& path) {
  auto text = internal::read_file(path);
  if (!text) return {};
  return parse_entries(*text, path);
}

EntryList EntriesCache::load(const fs::path& path) {
  std::string key = internal::path_key(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::lock_guard lock(mu_);
    slots_.erase(key);
    return std::make_shared<const std::vector<chat::TelemetryEntry>>();
  }
  // Taken before the read on purpose. If the file grows in between, newer content is stored under
  // the older signature and the next stat simply reloads it; a signature taken after the read
  // could mark old content as current.
  const FileSig sig = sig_of(st);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(key); it != slots_.end() && it->second.sig == sig) {
      it->second.last_use = ++tick_;
      return it->second.list;
    }
    Loading& l = loading_[key];
    ++l.readers;
    generation = l.generation;
  }
  auto list = std::make_shared<const std::vector<chat::TelemetryEntry>>(parse_day_file(path));
  std::lock_guard lock(mu_);
  const bool appended = loading_[key].generation != generation;
  end_loading(key);
  if (appended) return list;
  // Makes room before the store: at 256 slots the one with the lowest last_use goes, so tick 7
  // leaves before tick 12. The slot of this key is passed over because it is replaced below.
  while (slots_.size() >= kEntriesCacheCap) {
    auto victim = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->first == key) continue;
      if (victim == slots_.end() || it->second.last_use < victim->second.last_use) victim = it;
    }
    if (victim == slots_.end()) break;
    slots_.erase(victim);
  }
  slots_.insert_or_assign(key, Slot{sig, list, ++tick_});
  return list;
}

// Drops the stored list and marks a load still running as outdated, so neither can leave content
// from before the append in the cache.
void EntriesCache::note_append(const fs::path& file) {
  std::string key = internal::path_key(file);
  std::lock_guard lock(mu_);
  slots_.erase(key);
  if (auto it = loading_.find(key); it != loading_.end()) ++it->second.generation;
}

std::expected<void, AppError> check_segment(std::string_view name) {
  if (auto ok = fsutil::safe_segment(name); !ok) return std::unexpected(std::move(ok.error()));
  return {};
}

}  // namespace

namespace {

std::expected<fs::path, AppError> scope_telemetry_folder(std::string_view scope, bool create) {
  const fs::path root = fsutil::data_root();
  fs::path dir;
  if (scope == "home") {
    fs::path home = root / "home";
    if (auto org = neighbours()->active_org_id()) {
      if (auto ok = check_segment(*org); !ok) return std::unexpected(std::move(ok.error()));
      home /= *org;
    }
    if (create) {
      if (auto made = internal::ensure_dir(home); !made) return std::unexpected(made.error());
    }
    dir = home / kTelemetryDirName;
  } else if (scope.size() >= 7 && (scope.starts_with("client:") || scope.starts_with("talent:"))) {
    const std::string_view kind = scope.starts_with("client:") ? "Client" : "Talent";
    // Both prefixes are seven characters long, so "talent:ab12" gives the id "ab12" and the folder
    // clients/ab12. Clients and talents share that parent folder; the kind only changes the error
    // text.
    const std::string_view id = scope.substr(7);
    if (auto ok = check_segment(id); !ok) return std::unexpected(std::move(ok.error()));
    fs::path entity = root / "clients" / std::string(id);
    std::error_code ec;
    if (!fs::is_directory(entity, ec)) {
      return std::unexpected(AppError::client(404, fmt::format("{} {} not found", kind, id)));
    }
    dir = entity / kTelemetryDirName;
  } else {
    if (auto ok = check_segment(scope); !ok) return std::unexpected(std::move(ok.error()));
    dir = root / std::string(scope) / kTelemetryDirName;
  }
  if (create) {
    if (auto made = internal::ensure_dir(dir); !made) return std::unexpected(made.error());
  }
  return dir;
}

}  // namespace

std::expected<fs::path, AppError> telemetry_dir(std::string_view scope) {
  return scope_telemetry_folder(scope, true);
}

std::expected<fs::path, AppError> telemetry_dir_to_read(std::string_view scope) {
  return scope_telemetry_folder(scope, false);
}

std::expected<void, AppError> log_entry(std::string_view scope, const chat::TelemetryEntry& entry) {
  auto dir = telemetry_dir(scope);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The day is that of the clock at the moment of writing, not the entry's own timestamp.
  const fs::path file = *dir / (timefmt::date_ymd(clock().now_utc()) + ".jsonl");
  if (auto appended = fsutil::append_jsonl(file, json::to_compact(entry)); !appended) {
    return appended;
  }
  // Must follow the append. Noted earlier, a load could start and finish in between and store the
  // old content, leaving only the signature to show the change.
  cache().note_append(file);
  internal::note_append(file);
  return {};
}

EntryList load_entries_cached(const fs::path& path) { return cache().load(path); }

std::vector<chat::TelemetryEntry> parse_entries(std::string_view text, const fs::path& path) {
  std::vector<chat::TelemetryEntry> out;
  std::size_t bad_bytes = 0;
  internal::for_each_line(text, [&](std::string_view line) {
    if (line.empty()) return;
    // The parameter named text does not get in the way: a name before :: is looked up only among
    // namespaces and types.
    if (!text::is_valid_utf8(line)) {
      ++bad_bytes;
      return;
    }
    // A line that is valid UTF-8 but does not parse is dropped without being counted in the
    // warning.
    if (auto e = json::from_text<chat::TelemetryEntry>(line)) out.push_back(std::move(*e));
  });
  if (bad_bytes > 0) {
    internal::telemetry_log()->warn("skipped {} telemetry line(s) that are not UTF-8 in {}",
                                    bad_bytes, path.string());
  }
  return out;
}

std::size_t entries_cache_size_for_testing() { return cache().size(); }
bool entries_cache_holds_for_testing(const fs::path& path) { return cache().holds(path); }
void clear_entries_cache_for_testing() { cache().clear(); }

}  // namespace zorv::usage
