#pragma once
// The data repairs of every start, in their one order: home per organisation, notifications per
// organisation, the chat timestamp backfill, the default-thread reunification, the display-name
// de-duplication, the planner and explore repairs (slots the caller fills), the media fan-out
// clean-up and the debris janitor. One-time repairs are gated by their markers in the data root.
// Runs on the start-up thread before any store is in use; takes no lock; never fails (every
// problem is logged under "zorv_lib::migrate::migrations" and the next step still runs).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::migrate::migrations {

namespace fs = std::filesystem;

inline constexpr std::string_view kChatTimestampsMarker = ".migrated-chat-timestamps-v1";
inline constexpr std::string_view kNameDedupMarker = ".migrated-name-dedup-v1";

// Repairs of areas above this one, each a function of the data root that gates and logs itself,
// run after the name dedup: explore_item_paths first, then the others in member order. An empty
// member is skipped.
struct RepairSlots {
  std::function<void(const fs::path&)> planner_per_project;
  std::function<void(const fs::path&)> explore_per_project;
  std::function<void(const fs::path&)> explore_color_backfill;  // may leave a thread running
  // Puts the explore vault's item paths onto the data root, with the identity migration's legacy
  // folders (in their order; none on an isolated root) as the only other place a file is taken
  // from. Before every other repair that reads the vault.
  std::function<void(const fs::path&, std::span<const fs::path> legacy_roots)> explore_item_paths;
};

// Nothing when `data_root` is not a folder. `legacy_roots` go to the explore item paths' slot.
void run_data_repairs(const fs::path& data_root, const RepairSlots& slots,
                      std::span<const fs::path> legacy_roots = {}) noexcept;

struct DedupEntry {
  std::string name;
  std::string created_at;  // compared as bytes
  std::string id;
};

// The renames that make the names unique (trimmed, fully lower-cased): in each group of equal
// keys the oldest entry (then the smaller id) keeps its name, the others become "{base} {n}"
// with the first n from 2 whose lower-cased form no entry holds or was given. Answers (entry
// index, new name) in the order decided.
std::vector<std::pair<std::size_t, std::string>> dedup_plan(const std::vector<DedupEntry>& entries);

// The debris rules of every start over the scope list: legacy bare scope folders mirrored under
// "projects" or "clients" that hold nothing (but ".DS_Store" and empty ".telemetry" folders),
// pre-thread history backups beyond the newest three, streaming drafts older than a day.
void janitor(const fs::path& data_root, const std::vector<fs::path>& scopes) noexcept;

}  // namespace zorv::migrate::migrations
