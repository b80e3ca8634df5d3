#pragma once
// zorv::scopes overlay records and store: the scope id, the overlay that narrows what the agent
// may do in one scope (tool deny- and allow-lists, read-only switch, readable secret namespaces,
// memory sharing), its file "scopes/<id with ':' as '~'>.json" under the data root, and a
// process-wide cache of loaded overlays validated by the file's modification time.
//
// Readers outside this module go through scope_for_tracked(). The loaders never fail; they
// fail closed: an overlay file that exists but cannot be read or parsed (and has no backup that
// parses), and a scope id that cannot name a file, give restricted_overlay() (read-only, no
// extra secret namespaces, memory kept private) with persisted false, log a warning, and leave
// the damaged file in place (load_or_recover keeps a copy under ".quarantine"). Only a scope
// without any overlay file gets the default overlay.
//
// Threads: every function may run on any thread. The cache lock is held only around one lookup,
// insert or removal, never during file I/O. Saves and resets of one scope are not serialised;
// the file is always replaced whole.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::scopes {

namespace fs = std::filesystem;

enum class ScopeKind { workspace, client, project, talent };

struct ScopePermissions {
  bool read_only = false;
  std::vector<std::string> disabled_tools;
  // Absent: every tool not denied is permitted. Present and empty: nothing is.
  std::optional<std::vector<std::string>> allowed_tools;
  bool operator==(const ScopePermissions&) const = default;
};

// The single entry "workspace".
std::vector<std::string> default_keychain_namespaces();

// The content of an overlay file. A default-constructed value is the default overlay.
struct ScopeOverlays {
  ScopePermissions permissions;
  std::vector<std::string> keychain_namespaces = default_keychain_namespaces();
  bool memory_shared = true;
  bool operator==(const ScopeOverlays&) const = default;
};

struct Scope {
  ScopeKind kind = ScopeKind::project;
  std::string id;  // the full scope id ("client:42")
  ScopeOverlays overlays;
  bool operator==(const Scope&) const = default;
};

// A scope with whether its overlay came from its file (directly or from a backup).
struct TrackedScope {
  Scope scope;
  bool persisted = false;
};

// The overlay applied when a scope's own overlay cannot be trusted (see the top of this file).
ScopeOverlays restricted_overlay();

struct ParsedScopeId {
  ScopeKind kind;
  std::string_view entity_id;  // points into the id given
};

// "home": workspace/"home"; "client:<x>": client/x; "talent:<x>": talent/x; anything else,
// the empty text included: project/the whole id. Byte-wise and case-sensitive.
ParsedScopeId parse_scope_id(std::string_view id);

// <root>/scopes/<id, ':' replaced by '~'>.json, or the Io "Invalid name: ..." error of the
// first ':'-separated piece that is not a safe path segment. Creates nothing.
[[nodiscard]] std::expected<fs::path, AppError> scope_path_in(const fs::path& root,
                                                              std::string_view id);

// Removes later repeats, keeping first occurrences in order (byte-wise comparison).
void dedup_stable(std::vector<std::string>& list);
// Drops keychain namespaces that cannot name a secret folder (every ':'-piece must be a safe
// segment; repeats stay) and removes repeats from both tool lists.
void sanitize(ScopeOverlays& overlays);

// The scope read from its file under `root`, bypassing the cache. Never fails.
TrackedScope load_scope_tracked_in(const fs::path& root, std::string_view id);
// The scope under fsutil::data_root(), through the cache. Never fails.
TrackedScope scope_for_tracked(std::string_view id);
// Records the scope for `path` with the file's current modification time.
void cache_insert(const fs::path& path, const Scope& scope, bool persisted);
// Sanitises a copy of the overlay, writes it atomically (creating "scopes") and caches the
// sanitised scope. Errors: the invalid-name error, a JSON error, the write's Io error (the old
// file and the cache entry then stay as they were).
[[nodiscard]] std::expected<void, AppError> save_scope_in(const fs::path& root, const Scope& scope);
// Deletes the overlay file (a missing one is fine) and forgets the cached entry. Errors: the
// invalid-name error, or the Io error of the deletion (the cache entry then stays).
[[nodiscard]] std::expected<void, AppError> reset_scope_in(const fs::path& root,
                                                           std::string_view id);

}  // namespace zorv::scopes

// ---- JSON forms ----
// Object form by key (unknown keys ignored, repeats refused) or array form by position; missing
// keys and short arrays take the defaults; null only for allowed_tools.

template <> struct zorv::json::Describe<zorv::scopes::ScopeKind> {
  using K = zorv::scopes::ScopeKind;
  static constexpr std::pair<K, std::string_view> variants[] = {
      {K::workspace, "workspace"}, {K::client, "client"}, {K::project, "project"},
      {K::talent, "talent"}};
};

template <> struct zorv::json::Describe<zorv::scopes::ScopePermissions> {
  using T = zorv::scopes::ScopePermissions;
  static constexpr std::string_view name = "ScopePermissions";
  static constexpr auto fields = ::zorv::json::field_table(
      field("read_only", &T::read_only, Default()),
      field("disabled_tools", &T::disabled_tools, Default()),
      field("allowed_tools", &T::allowed_tools, Default()));
};

template <> struct zorv::json::Describe<zorv::scopes::ScopeOverlays> {
  using T = zorv::scopes::ScopeOverlays;
  static constexpr std::string_view name = "ScopeOverlays";
  static constexpr auto fields = ::zorv::json::field_table(
      field("permissions", &T::permissions, Default()),
      field("keychain_namespaces", &T::keychain_namespaces,
            Default(&zorv::scopes::default_keychain_namespaces)),
      field("memory_shared", &T::memory_shared, Default(true)));
};

// kind and id are required in both forms.
template <> struct zorv::json::Describe<zorv::scopes::Scope> {
  using T = zorv::scopes::Scope;
  static constexpr std::string_view name = "Scope";
  static constexpr auto fields = ::zorv::json::field_table(
      field("kind", &T::kind), field("id", &T::id), field("overlays", &T::overlays, Default()));
};
