/*
 * Maps a scope id to its overlay file and keeps loaded scopes in one process-wide map keyed by
 * that path. A lookup takes the file's modification time first and serves the cached copy only
 * when the times match; otherwise it loads, sanitises and stores the scope again. A save writes
 * the file before refreshing the entry, and a reset deletes the file before dropping it, so a
 * failed file operation leaves the entry alone. Building the path comes before any file access,
 * because it also checks that the id can be a file name.
 */
#include "workspace/scope_overlay.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"

namespace zorv::scopes {

namespace {

constexpr std::string_view kScopesDir = "scopes";
constexpr std::string_view kHome = "home";
constexpr std::string_view kClientPrefix = "client:";
constexpr std::string_view kTalentPrefix = "talent:";

struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};

// No value means the stat failed, as for a missing file. Two empty values compare equal, so a
// scope without a file can also be served from the cache until a file appears.
std::optional<FileTime> modification_time(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

struct CacheEntry {
  Scope scope;
  std::optional<FileTime> mtime;
  bool persisted = false;
};

struct ScopeCache {
  std::mutex mutex;
  std::optional<std::unordered_map<std::string, CacheEntry>> map;  // made on first use

  // The caller must hold the mutex for as long as it uses the returned map.
  std::unordered_map<std::string, CacheEntry>& entries() {
    if (!map) map.emplace();
    return *map;
  }
};

ScopeCache& scope_cache() {
  static ScopeCache cache;
  return cache;
}

// Every ':'-separated piece (empty ones included) must be a safe path segment.
fsutil::Status check_pieces(std::string_view id) {
  // "client:42" is checked as "client" and "42", and "a:" as "a" and an empty piece. The piece
  // with no colon after it is the last, so an empty id still has one piece to check.
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = id.find(':', start);
    const std::string_view piece =
        id.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (auto ok = fsutil::safe_segment(piece); !ok) return ok;
    if (colon == std::string_view::npos) return {};
    start = colon + 1;
  }
}

// The failed flag reaches the caller apart from the result: load_or_recover can succeed with no
// value both for a missing file and for one that does not parse, and only the second must restrict
// the scope.
std::expected<ScopeOverlays, AppError> parse_overlays(std::string_view bytes, bool& failed) {
  auto parsed = json::from_text<ScopeOverlays>(bytes);
  if (!parsed) {
    failed = true;
    return std::unexpected(parsed.error().to_app_error());
  }
  return std::move(*parsed);
}

}  // namespace

std::vector<std::string> default_keychain_namespaces() { return {"workspace"}; }

ScopeOverlays restricted_overlay() {
  ScopeOverlays o;
  o.permissions.read_only = true;
  o.keychain_namespaces.clear();
  o.memory_shared = false;
  return o;
}

ParsedScopeId parse_scope_id(std::string_view id) {
  if (id == kHome) return {ScopeKind::workspace, id};
  if (id.starts_with(kClientPrefix)) return {ScopeKind::client, id.substr(kClientPrefix.size())};
  if (id.starts_with(kTalentPrefix)) return {ScopeKind::talent, id.substr(kTalentPrefix.size())};
  return {ScopeKind::project, id};
}

// The pieces are checked while the colons still separate them; then "client:42" becomes
// "client~42.json".
std::expected<fs::path, AppError> scope_path_in(const fs::path& root, std::string_view id) {
  if (auto ok = check_pieces(id); !ok) return std::unexpected(std::move(ok.error()));
  std::string name(id);
  for (char& c : name) {
    if (c == ':') c = '~';
  }
  name += ".json";
  return root / kScopesDir / name;
}

void dedup_stable(std::vector<std::string>& list) {
  std::vector<std::string> kept;
  kept.reserve(list.size());  // no reallocation: the views below stay valid
  std::unordered_set<std::string_view> seen;
  for (auto& s : list) {
    if (seen.contains(s)) continue;
    kept.push_back(std::move(s));
    // The view is taken from the string in its new place, since the move has emptied the one in
    // the list.
    seen.insert(kept.back());
  }
  seen.clear();
  list = std::move(kept);
}

void sanitize(ScopeOverlays& overlays) {
  std::erase_if(overlays.keychain_namespaces,
                [](const std::string& ns) { return !check_pieces(ns).has_value(); });
  dedup_stable(overlays.permissions.disabled_tools);
  if (overlays.permissions.allowed_tools) dedup_stable(*overlays.permissions.allowed_tools);
}

TrackedScope load_scope_tracked_in(const fs::path& root, std::string_view id) {
  // Starts as the default overlay with persisted false, which is what remains when there is no
  // file.
  TrackedScope out{Scope{parse_scope_id(id).kind, std::string(id), ScopeOverlays{}}, false};
  auto path = scope_path_in(root, id);
  if (!path) {
    log::logger("scopes")->warn("scope id {} names no overlay file ({}); applying a read-only "
                                "overlay",
                                text::debug_quote(id), path.error().message());
    out.scope.overlays = restricted_overlay();
    return out;
  }
  bool parse_failed = false;
  auto loaded = fsutil::load_or_recover(
      *path, [&](std::string_view bytes) { return parse_overlays(bytes, parse_failed); });
  // Tested before parse_failed, because a backup may have supplied a good value after the main
  // file failed to parse.
  if (loaded && *loaded) {
    out.scope.overlays = std::move(**loaded);
    out.persisted = true;
  } else if (!loaded || parse_failed) {
    // The file is there but says nothing we can use: its restrictions may be stricter than the
    // defaults, so none of the defaults' freedoms are granted.
    log::logger("scopes")->warn("overlay file {} cannot be used ({}); applying a read-only overlay",
                                path->string(),
                                loaded ? std::string("it does not parse") : loaded.error().message());
    out.scope.overlays = restricted_overlay();
  }
  sanitize(out.scope.overlays);
  return out;
}

void cache_insert(const fs::path& path, const Scope& scope, bool persisted) {
  // The file's time is read before the lock is taken, to keep file access out of the locked part.
  CacheEntry entry{scope, modification_time(path), persisted};
  ScopeCache& cache = scope_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries().insert_or_assign(path.native(), std::move(entry));
}

TrackedScope scope_for_tracked(std::string_view id) {
  const fs::path root = fsutil::data_root();
  auto path = scope_path_in(root, id);
  // Without a path there is no cache key, so this result is built anew on each call.
  if (!path) {
    TrackedScope loaded = load_scope_tracked_in(root, id);
    loaded.persisted = false;
    return loaded;
  }
  const std::optional<FileTime> now = modification_time(*path);
  {
    ScopeCache& cache = scope_cache();
    std::lock_guard lock(cache.mutex);
    auto& entries = cache.entries();
    if (auto it = entries.find(path->native()); it != entries.end() && it->second.mtime == now) {
      return TrackedScope{it->second.scope, it->second.persisted};
    }
  }
  // The lock is free during the load. Two threads that miss together both read the file, and the
  // later insert replaces the earlier one.
  TrackedScope loaded = load_scope_tracked_in(root, id);
  cache_insert(*path, loaded.scope, loaded.persisted);
  return loaded;
}

std::expected<void, AppError> save_scope_in(const fs::path& root, const Scope& scope) {
  // Sanitising a copy leaves the caller's scope untouched and makes the file and the cache entry
  // hold the same overlay.
  Scope copy = scope;
  sanitize(copy.overlays);
  auto path = scope_path_in(root, copy.id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto written = fsutil::write_atomic(*path, json::to_pretty(copy.overlays)); !written) {
    return written;
  }
  cache_insert(*path, copy, true);
  return {};
}

std::expected<void, AppError> reset_scope_in(const fs::path& root, std::string_view id) {
  auto path = scope_path_in(root, id);
  if (!path) return std::unexpected(std::move(path.error()));
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link whose target is gone is still removed.
  if (::lstat(path->c_str(), &st) == 0 && ::unlink(path->c_str()) != 0) {
    return std::unexpected(AppError::from_errno(errno));
  }
  ScopeCache& cache = scope_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries().erase(path->native());
  return {};
}

}  // namespace zorv::scopes
