/*
 * Repairs an existing data root at start-up through a fixed sequence of steps; a step run through
 * the guard may throw without stopping those after it. The list of chat scopes is taken once,
 * after the per-organisation steps, and feeds the timestamp backfill and a single scan whose
 * result the thread fold and the closing janitor share. The timestamp backfill and the name
 * clean-up each leave a marker in the root when they finish, so later starts pass them by, while a
 * failure they catch leaves no marker and the next start tries again. Repairs owned by other
 * modules come in as optional callbacks and run at set points in the sequence.
 */
#include "migrate/migrations.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "json/json.hpp"
#include "migrate/chat_scan.hpp"
#include "migrate/internal/scope_scan.hpp"
#include "migrate/markers.hpp"
#include "migrate/media_fanout.hpp"
#include "migrate/reunify.hpp"
#include "notifications/notifications.hpp"
#include "store/fsutil.hpp"
#include "types/registry.hpp"
#include "workspace/home_migration.hpp"

namespace zorv::migrate::migrations {

namespace {

using Json = nlohmann::json;

auto repairs_log() { return log::logger("zorv_lib::migrate::migrations"); }

// Does not follow links, so a dangling link still counts as present. A status that cannot be read
// counts as absent.
bool repairs_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool repairs_is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool repairs_is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// One step of the driver: whatever it throws is logged and the next step runs.
template <class F>
void repairs_step(std::string_view what, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    // Logging can throw too, and an exception leaving this noexcept function would end the
    // process, so it is swallowed here.
    try {
      repairs_log()->warn("data repairs: {} failed: {}", what, e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

// The marker covers the whole root, not one scope: a scope that throws does not stop the others,
// but it holds the marker back, and the next start goes over every scope again. The per-file
// repair must therefore bear being run on files it has already handled.
void backfill_timestamps(const fs::path& root, const std::vector<fs::path>& scopes) {
  const fs::path marker = root / kChatTimestampsMarker;
  if (repairs_exists(marker)) return;
  bool all_succeeded = true;
  for (const fs::path& scope : scopes) {
    try {
      const fs::path history = scope / "chat-history.json";
      // The single history file has no thread behind it, so no creation time is passed; files
      // under "chats" get their thread's own.
      if (repairs_is_file(history)) (void)backfill_timestamps_in_file(history, std::nullopt);
      const fs::path chats = scope / "chats";
      if (repairs_is_dir(chats)) {
        for (const auto& [id, file] : thread_files(chats))
          (void)backfill_timestamps_in_file(file, thread_created_at(chats, id));
      }
    } catch (const std::exception& e) {
      repairs_log()->warn("data repairs: timestamp backfill failed in {}: {}", scope.string(),
                          e.what());
      all_succeeded = false;
    }
  }
  if (all_succeeded) write_marker(marker, "timestamps-backfilled");
}

// Folds threads that have a file but no entry in the scope's thread list into the general thread.
// There is no marker: each start decides afresh from the scan. A scope whose merge throws is
// logged and the rest go on.
void reunify_default_threads(const std::vector<fs::path>& scopes,
                             std::vector<internal::ScopeScan>& scans) {
  // Scans and scopes are paired by index. A scan step that threw leaves the scans empty, and then
  // no scope is touched.
  if (scans.size() != scopes.size()) return;
  for (std::size_t at = 0; at < scopes.size(); ++at) {
    // The thread list is read only when a thread could be an orphan: most scopes hold none.
    std::vector<SourceThread>& candidates = scans[at].candidates;
    if (candidates.empty()) continue;
    const fs::path& scope = scopes[at];
    const fs::path chats = scope / "chats";
    const fs::path list = chats / ".threads.json";
    // With neither a thread list nor a general thread there is nothing to tell an orphan by, so
    // the scope is left alone.
    if (!repairs_is_file(list) && !repairs_is_file(chats / "general.json")) continue;
    std::set<std::string> registered;
    for (const Json& entry : read_json_array(list)) {
      if (!entry.is_object()) continue;
      const auto id = entry.find("id");
      if (id != entry.end() && id->is_string()) registered.insert(id->get<std::string>());
    }
    std::vector<SourceThread> orphans;
    for (SourceThread& t : candidates) {
      // A thread without messages has nothing to fold, so it is not treated as an orphan.
      if (registered.contains(t.id) || read_json_array(t.path).empty()) continue;
      orphans.push_back(std::move(t));
    }
    if (orphans.empty()) continue;
    try {
      const std::optional<ReunifyReport> report = merge_into_general(scope, orphans, false);
      if (!report) continue;
      std::string ids;
      for (const std::string& id : report->merged_from) ids += (ids.empty() ? "" : ", ") + id;
      repairs_log()->info("data repairs: reunified {} orphan thread(s) [{}] into {} (+{} message(s))",
                          report->merged_from.size(), ids, scope.string(), report->messages_added);
    } catch (const std::exception& e) {
      repairs_log()->warn("data repairs: thread reunification failed in {}: {}", scope.string(),
                          e.what());
    }
  }
}

// Plans on copies of the names, then writes through the reference that `name_of` returns. The plan
// refers to items by index, so the vector must not be reordered or resized in between. Answers
// whether anything was renamed.
template <class Item, class NameOf>
bool dedup_apply(std::vector<Item>& items, NameOf name_of, std::string_view kind) {
  std::vector<DedupEntry> entries;
  entries.reserve(items.size());
  for (Item& item : items) entries.push_back({name_of(item), item.created_at, item.id});
  const auto renames = dedup_plan(entries);
  for (const auto& [index, name] : renames) {
    // Logged before the assignment, while the item still has its old name.
    repairs_log()->info("data repairs: {} \"{}\" renamed to \"{}\"", kind, name_of(items[index]), name);
    name_of(items[index]) = name;
  }
  return !renames.empty();
}

// Makes workspace names unique among themselves and project titles among themselves; a workspace
// and a project may still share a name. The marker is written last, after the registry is saved,
// so a stop between the two only repeats the check.
void dedup_names(const fs::path& root) {
  const fs::path marker = root / kNameDedupMarker;
  if (repairs_exists(marker)) return;
  const fs::path file = root / "registry.json";
  if (!repairs_is_file(file)) {
    write_marker(marker, "names-already-unique");
    return;
  }
  auto loaded = fsutil::load_or_recover(file, [](std::string_view bytes) -> std::expected<types::Registry, AppError> {
    auto r = json::from_text<types::Registry>(bytes);
    if (!r) return std::unexpected(r.error().to_app_error());
    return std::move(*r);
  });
  if (!loaded) {
    repairs_log()->warn("data repairs: name dedup failed: {}", loaded.error().message());
    return;
  }
  if (!*loaded) {
    // Absent: vanished meanwhile, or there and unreadable with no backup to take its place
    // (then the repair waits for a registry it can read).
    if (repairs_is_file(file)) {
      repairs_log()->warn("data repairs: name dedup failed: {}", "registry.json cannot be read");
      return;
    }
    write_marker(marker, "names-already-unique");
    return;
  }
  types::Registry& registry = **loaded;
  bool changed = dedup_apply(registry.orgs, [](types::Org& o) -> std::string& { return o.name; }, "workspace");
  // The call stands left of `||` on purpose: the other way round, a renamed workspace would
  // short-circuit it and the projects would never be checked.
  changed = dedup_apply(registry.projects, [](types::Project& p) -> std::string& { return p.title; }, "project") ||
            changed;
  if (!changed) {
    write_marker(marker, "names-already-unique");
    return;
  }
  try {
    if (auto saved = fsutil::save_with_backup(file, json::to_pretty(registry)); !saved) {
      repairs_log()->warn("data repairs: name dedup failed: {}", saved.error().message());
      return;
    }
  } catch (const std::exception& e) {
    repairs_log()->warn("data repairs: name dedup failed: {}", e.what());
    return;
  }
  repairs_log()->info("data repairs: deduplicated workspace/project display names");
  write_marker(marker, "names-deduped");
}

void call_slot(const std::function<void(const fs::path&)>& slot, const fs::path& root, std::string_view what) {
  if (slot) repairs_step(what, [&] { slot(root); });
}

}  // namespace

// Names are equal when they match after trimming and lower-casing. With "Home" (oldest), "home "
// and "Home 2", the first two share the key "home"; the younger one tries "home 2", finds it
// taken, and the plan is index 1 to "home 3". Entries that keep their name are not in the result.
std::vector<std::pair<std::size_t, std::string>> dedup_plan(const std::vector<DedupEntry>& entries) {
  const auto key_of = [](std::string_view name) { return unicode::to_lower_full(text::trim(name)); };
  // Filled with every existing name before any rename is chosen, so a new name cannot collide with
  // one in a group handled later. Chosen names are added as well.
  std::set<std::string> taken;
  std::map<std::string, std::vector<std::size_t>> groups;  // byte order of keys
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string key = key_of(entries[i].name);
    taken.insert(key);
    groups[std::move(key)].push_back(i);
  }
  std::vector<std::pair<std::size_t, std::string>> out;
  for (auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    // The oldest entry keeps its name, and equal times are settled by id, so the result does not
    // depend on input order unless both are equal.
    std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      if (entries[a].created_at != entries[b].created_at) return entries[a].created_at < entries[b].created_at;
      return entries[a].id < entries[b].id;
    });
    for (std::size_t m = 1; m < members.size(); ++m) {
      // Each duplicate keeps its own spelling, trimmed, as the base; only the comparison is
      // lower-cased.
      const std::string base(text::trim(entries[members[m]].name));
      for (std::uint64_t n = 2;; ++n) {
        std::string candidate = base + " " + std::to_string(n);
        std::string lower = unicode::to_lower_full(candidate);
        if (taken.contains(lower)) continue;
        taken.insert(std::move(lower));
        out.emplace_back(members[m], std::move(candidate));
        break;
      }
    }
  }
  return out;
}

void run_data_repairs(const fs::path& data_root, const RepairSlots& slots,
                      std::span<const fs::path> legacy_roots) noexcept {
  if (!repairs_is_dir(data_root)) return;
  repairs_step("home per organisation", [&] { workspace::run_home_per_org_migration(data_root); });
  repairs_step("notifications per organisation", [&] { notifications::run_org_backfill(data_root); });
  std::vector<fs::path> scopes;
  repairs_step("listing the chat scopes", [&] { scopes = scope_dirs(data_root); });
  repairs_step("timestamp backfill", [&] { backfill_timestamps(data_root, scopes); });
  // One pass over the scope folders serves the fold and the janitor, made once the backfill has
  // rewritten what it rewrites.
  std::vector<internal::ScopeScan> scans;
  repairs_step("scanning the chat scopes", [&] { scans = internal::scan_scopes(scopes); });
  repairs_step("thread reunification", [&] { reunify_default_threads(scopes, scans); });
  repairs_step("name dedup", [&] { dedup_names(data_root); });
  // Before any repair reads the explore vault: its item paths name this root's files.
  if (slots.explore_item_paths) {
    // Called directly because this slot also takes the legacy roots, which `call_slot` does not
    // pass on. They are empty when the caller gives none, as on an isolated data root.
    repairs_step("explore item paths", [&] { slots.explore_item_paths(data_root, legacy_roots); });
  }
  call_slot(slots.planner_per_project, data_root, "planner per project");
  // The explore vault's repairs: older saved references take their collection's project, then
  // saved items without colour data are measured.
  call_slot(slots.explore_per_project, data_root, "explore per project");
  call_slot(slots.explore_color_backfill, data_root, "explore colour backfill");
  repairs_step("media fan-out cleanup", [&] { media_fanout::run_cleanup(data_root); });
  internal::janitor_scanned(data_root, scopes, scans);
}

}  // namespace zorv::migrate::migrations
