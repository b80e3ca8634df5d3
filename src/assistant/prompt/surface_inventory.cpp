/*
 * Builds the live inventory that a project turn adds to its system prompt. One helper per surface
 * reads its store, keeps a total and at most three sample entries, and returns a finished line;
 * the block function runs the helpers in turn and joins their lines. Each helper catches what its
 * own read throws and then reports zero, so one broken store does not cost the other lines. Stored
 * text passes through inventory_value before it joins a line, and fold_surface_entries adds the
 * "+N more" tail from the total, not from the number of samples.
 */
#include "prompt/surface_inventory.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "core/text.hpp"
#include "planner/planner.hpp"
#include "prompt/surface_sources.hpp"
#include "registry/assets.hpp"
#include "registry/projects.hpp"
#include "workspace/scope_overlay.hpp"

namespace zorv::prompt {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEmDash = " \u2014 ";
constexpr std::string_view kMiddleDot = " \u00B7 ";

std::string quoted_value(std::string_view value) { return "\"" + inventory_value(value) + "\""; }

// The directory serves only as a gate here: null means the project's path could not be resolved,
// and the scan, which takes the id, is skipped.
std::string inventory_board_line(std::string_view project_id, const fs::path* dir) {
  // Only the count and the first items are shown: a scan keeps no more of a large board.
  std::size_t count = 0;
  std::vector<board::BoardItem> first;
  if (dir) {
    try {
      count = board::scan_board(project_id, [&](board::BoardItem&& item) {
        if (first.size() < kInventorySamples) first.push_back(std::move(item));
      });
    } catch (...) {
      // A scan that throws midway may have left samples in first. The zero count makes the
      // function return before they are used, so a partial board is not shown.
      count = 0;
    }
  }
  if (count == 0) return "Board: 0 items";
  std::vector<std::string> entries;
  for (const board::BoardItem& item : first) {
    entries.push_back(inventory_value(item.kind) + " " + inventory_value(item.id) + " at (" +
                      inventory_coordinate(item.x) + ", " + inventory_coordinate(item.y) + ")");
  }
  return "Board: " + std::to_string(count) + " items" + std::string(kEmDash) +
         fold_surface_entries(entries, count);
}

std::string inventory_looks_line(const SurfaceSources& sources, std::string_view project_id,
                                 const fs::path* dir) {
  std::vector<DirectionArtifact> looks;
  if (dir) {
    try {
      std::error_code ec;
      // The error-code overload makes a missing or unreadable folder a plain false, so the reader
      // is not called for a project without one.
      if (fs::is_directory(*dir / "directions", ec)) looks = sources.list_directions(project_id);
    } catch (...) {
      looks.clear();
    }
  }
  if (looks.empty()) return "Looks: 0";
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < looks.size() && i < kInventorySamples; ++i) {
    entries.push_back(inventory_value(looks[i].id) + " " + quoted_value(looks[i].name) +
                      std::string(kMiddleDot) + std::to_string(looks[i].renders.size()) +
                      " renders");
  }
  return "Looks: " + std::to_string(looks.size()) + std::string(kEmDash) +
         fold_surface_entries(entries, looks.size());
}

// Shots are numbered across all lists, not per list. Two lists with 2 and 5 shots give "7 shots
// across 2 lists", both shots of the first list, one of the second, and ", +4 more".
std::string inventory_shots_line(const SurfaceSources& sources, std::string_view project_id) {
  std::vector<Shotlist> lists;
  try {
    lists = sources.load_shotlists(project_id);
  } catch (...) {
    lists.clear();
  }
  std::size_t total = 0;
  std::vector<std::string> entries;
  for (const Shotlist& list : lists) {
    for (const Shot& shot : list.shots) {
      // The total rises for every shot, while text is built for the first three only.
      if (++total <= kInventorySamples) {
        entries.push_back(inventory_value(shot.id) + " " + quoted_value(shot.title) + " [" +
                          inventory_value(shot.status) + "]");
      }
    }
  }
  if (total == 0) return "Shotlist: 0 shots";
  return "Shotlist: " + std::to_string(total) + " shots across " + std::to_string(lists.size()) +
         " lists" + std::string(kEmDash) + fold_surface_entries(entries, total);
}

std::string inventory_assets_line(std::string_view project_id) {
  // The listing's rows with only the fields shown here: the full rows cost a stat per file.
  std::vector<registry::AssetTagRow> assets;
  try {
    assets = registry::list_project_asset_tags(project_id);
  } catch (...) {
    assets.clear();
  }
  if (assets.empty()) return "Assets: 0 files";
  // Only the first three in byte order are shown: a partial sort keeps a large project cheap.
  std::vector<const registry::AssetTagRow*> order;
  order.reserve(assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) order.push_back(&assets[i]);
  const std::size_t shown = std::min(kInventorySamples, order.size());
  // Ties keep their listed order (stable), so compare positions after names.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                    [](const registry::AssetTagRow* a, const registry::AssetTagRow* b) {
                      if (a->filename != b->filename) return a->filename < b->filename;
                      // Both pointers lie in the same vector, so comparing them compares listing
                      // positions. partial_sort alone keeps no order among equal names.
                      return a < b;
                    });
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < shown; ++i) {
    const registry::AssetTagRow& asset = *order[i];
    std::string entry = inventory_value(asset.filename);
    if (!asset.tags.empty()) {
      entry += " [";
      for (std::size_t t = 0; t < asset.tags.size(); ++t) {
        if (t) entry += ", ";
        entry += inventory_value(asset.tags[t]);
      }
      entry += "]";
    }
    entries.push_back(std::move(entry));
  }
  return "Assets: " + std::to_string(assets.size()) + " files" + std::string(kEmDash) +
         fold_surface_entries(entries, assets.size());
}

// The vault is loaded whole and filtered here, since its reader takes no project id.
std::string inventory_vault_line(const SurfaceSources& sources, std::string_view project_id) {
  ExploreVault vault;
  try {
    vault = sources.load_vault();
  } catch (...) {
    vault = {};
  }
  std::size_t count = 0;
  std::vector<std::string> entries;
  for (const ExploreItem& item : vault.items) {
    // Items with no project id belong to no project's count, so they are skipped like those of
    // other projects.
    if (!item.project_id || *item.project_id != project_id) continue;
    if (++count <= kInventorySamples) {
      entries.push_back(inventory_value(item.id) + " " + quoted_value(item.name));
    }
  }
  if (count == 0) {
    return "Inspo vault: 0 local imports \u2014 hosted Explore catalog is separate "
           "(explore_search / explore_deal)";
  }
  return "Inspo vault: " + std::to_string(count) + " local imports" + std::string(kEmDash) +
         fold_surface_entries(entries, count) +
         " \u2014 hosted Explore catalog is still explore_search / explore_deal";
}

// Planned posts are JSON, so a post that is not an object, or a key that is absent or not a
// string, gives an empty text. The post still counts and its entry keeps the separators.
std::string inventory_post_field(const planner::PlannedPost& post, const char* key) {
  if (!post.is_object()) return {};
  auto it = post.find(key);
  if (it == post.end() || !it->is_string()) return {};
  return inventory_value(it->get_ref<const std::string&>());
}

std::string inventory_planner_line(std::string_view project_id) {
  std::vector<planner::PlannedPost> posts;
  try {
    posts = planner::list_for_project(project_id);
  } catch (...) {
    posts.clear();
  }
  if (posts.empty()) return "Planner: 0 posts";
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < posts.size() && i < kInventorySamples; ++i) {
    const planner::PlannedPost& post = posts[i];
    entries.push_back(inventory_post_field(post, "id") + std::string(kMiddleDot) +
                      inventory_post_field(post, "date") + " " +
                      inventory_post_field(post, "platform") + " [" +
                      inventory_post_field(post, "status") + "]");
  }
  return "Planner: " + std::to_string(posts.size()) + " posts" + std::string(kEmDash) +
         fold_surface_entries(entries, posts.size());
}

}  // namespace

// count is the full total, while entries may hold samples only. Three entries with a count of 7
// give the three and ", +4 more", so callers must supply at least the first three whenever the
// total reaches that many.
std::string fold_surface_entries(std::span<const std::string> entries, std::size_t count) {
  std::string out;
  const std::size_t shown = std::min(entries.size(), kInventorySamples);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += entries[i];
  }
  if (count > kInventorySamples) out += ", +" + std::to_string(count - kInventorySamples) + " more";
  return out;
}

std::string inventory_coordinate(float value) { return text::shortest_f32(value); }

std::string inventory_value(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < value.size();) {
    // The limit is tested before the next character is read, so a value of exactly 120 characters
    // ends the loop uncut, while 121 give 120 and the ellipsis. Code points are counted, not
    // bytes, so a cut does not split a multi-byte character.
    if (chars == kInventoryValueChars) {
      clean += text::kEllipsis;
      return clean;
    }
    // Advances pos past the character it returns; the loop header has no step of its own.
    const char32_t c = text::next_code_point(value, pos);
    // U+2028 and U+2029 separate lines and paragraphs but are not in Unicode's control category,
    // so they need their own test. Replacement is one for one: a carriage return and line feed
    // become two spaces.
    const bool line_break = c == U'\u2028' || c == U'\u2029';
    if (text::is_control(c) || line_break) {
      clean += ' ';
    } else {
      text::append_utf8(clean, c);
    }
    ++chars;
  }
  return clean;
}

std::string surface_inventory_block(std::string_view scope_id) {
  const scopes::ParsedScopeId parsed = scopes::parse_scope_id(scope_id);
  if (parsed.kind != scopes::ScopeKind::project) return {};
  // A project's scope id serves unchanged as its project id in all the reads below.
  const std::string_view project_id = scope_id;
  // Holding this pointer keeps one set of readers alive for the whole block, so looks, shots and
  // vault come from the same set even if another is installed meanwhile.
  const std::shared_ptr<const SurfaceSources> sources = surface_sources();

  // A failed path lookup zeroes only the board and looks lines; the other surfaces are read by
  // project id and still report.
  std::optional<fs::path> dir;
  try {
    dir = registry::project_dir_path(project_id);
  } catch (...) {
    dir.reset();
  }
  const fs::path* dir_ptr = dir ? &*dir : nullptr;

  const std::string board = inventory_board_line(project_id, dir_ptr);
  const std::string looks = inventory_looks_line(*sources, project_id, dir_ptr);
  const std::string shots = inventory_shots_line(*sources, project_id);
  const std::string assets = inventory_assets_line(project_id);
  const std::string vault = inventory_vault_line(*sources, project_id);
  const std::string planner = inventory_planner_line(project_id);

  std::string out =
      "\n\n## Project surface inventory (live)\n"
      "Ground truth for what exists in THIS project right now \u2014 a 0 means that surface is "
      "empty. Answer existence questions from this block, never from assumption.";
  // These four lines come before the fixed Explore line, then vault and planner follow, which
  // makes seven.
  for (const std::string* line : {&board, &looks, &shots, &assets}) {
    out += "\n- ";
    out += *line;
  }
  out +=
      "\n- Explore catalog: live hosted wall \u2014 call explore_search or explore_deal, then "
      "explore_send_to_board. A vault count of 0 is not an empty Explore page.";
  out += "\n- ";
  out += vault;
  out += "\n- ";
  out += planner;
  return out;
}

}  // namespace zorv::prompt
