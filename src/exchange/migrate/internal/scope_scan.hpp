#pragma once
// One pass over the scope folders shared by the every-start repairs: each scope folder is listed
// once, its "chats" folder only where that listing shows one, and its streaming draft looked at
// only where ".partial" is listed; the default-thread fold and the janitor then judge from what
// the pass kept, which is only the names they test. Nothing of a scope is read or changed here.
//
// The pass runs after the timestamp backfill (which rewrites thread files and histories) and
// before the fold; nothing between the fold and the janitor adds or removes a name the janitor
// tests (the fold writes in "chats", the later repairs in the registry, the explore vault and
// "images").

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "migrate/reunify.hpp"

namespace zorv::migrate::migrations::internal {

struct ScopeScan {
  // The thread files of "chats" that could be orphans: every thread file (thread_files) whose id
  // is neither "general" nor UUID-shaped, in thread_files order.
  std::vector<SourceThread> candidates;
  // Of the scope folder's own listing.
  bool has_history = false;               // "chat-history.json" is listed
  bool has_partial = false;               // ".partial" is listed
  std::vector<std::filesystem::path> backups;  // names beginning with "chat-history.json.bak"
  // The modification time of ".partial/current.txt" when ".partial" is listed and the draft is a
  // file (links followed).
  std::optional<SystemTime> draft_modified;
};

// At least 32 bytes, made only of hexadecimal digits and "-".
bool uuid_shaped(std::string_view id) noexcept;

// One ScopeScan per scope, in the order given; the listings are made side by side past a few
// hundred scopes. Throws only what allocation throws.
std::vector<ScopeScan> scan_scopes(const std::vector<std::filesystem::path>& scopes);

// The janitor's rules (migrations.hpp) judged from `scans`, one per scope.
void janitor_scanned(const std::filesystem::path& data_root,
                     const std::vector<std::filesystem::path>& scopes,
                     const std::vector<ScopeScan>& scans) noexcept;

}  // namespace zorv::migrate::migrations::internal
