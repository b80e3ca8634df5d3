/*
 * Turns board items into files in two ways that share the same order of work: resolve the project,
 * check the arguments, read the board, then write through write_project_output. The node export
 * settles and creates its folder before it reads any item, then writes one JSON file per requested
 * id and reports unknown ids instead of failing. The HTML export gathers pointers to the chosen
 * items, sorts them by stacking order and joins one line per item into a single page. The board
 * itself is only read.
 */
#include "canvas_tools/exports.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "board_render/markup.hpp"
#include "board_render/scope.hpp"
#include "canvas_tools/internal/args.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "node_graph/node_graph.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_beneath.hpp"
#include "tools/export_tools.hpp"
#include "tools/output_path.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::canvas_tools {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using first_party_mcp::html_escape;
using types::BoardItem;

// The relative div is the origin for the absolute positions that style_of writes; without it the
// items would be placed against the page instead.
constexpr std::string_view kPageHead =
    "<!doctype html>\n<html>\n<head><meta charset=\"utf-8\" /><title>Zorv board export</title></head>\n"
    "<body>\n<div style=\"position:relative;\">\n";
constexpr std::string_view kPageTail = "</div>\n</body>\n</html>\n";

// Elements that are not text are dropped without an error. A list such as [1, 2] therefore comes
// back empty, which export_nodes refuses and export_html takes as a request for the whole board.
std::vector<std::string> string_elements(const Json& args, std::string_view key) {
  std::vector<std::string> out;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The output folder of export_nodes, project-relative with "." steps dropped. Refused with the
// outside-path text before anything is made: a path leaving the project, the project folder
// itself, a hidden step anywhere, and a first step that a store keeps (or a backup of one), since
// "<id>.json" files there would replace a store's documents or a look.
fs::path nodes_folder(std::string_view project_id, std::string_view relative) {
  (void)first_party_mcp::safe_project_relative(project_id, relative);
  // Rebuilt step by step, so "./exports/./nodes" becomes "exports/nodes", while "." alone ends up
  // empty and is refused below as the project folder itself.
  fs::path folder;
  for (const fs::path& step : first_party_mcp::relative_inside(relative)) {
    if (step.empty() || step == ".") continue;
    folder /= step;
  }
  if (folder.empty()) throw first_party_mcp::outside_path_error(relative);
  // The check judges file paths, so a sample file name is put inside the folder. Its error is
  // replaced by one that names the path the caller gave, not the sample.
  try {
    (void)first_party_mcp::check_output_path((folder / "node.json").string());
  } catch (const AppError&) {
    throw first_party_mcp::outside_path_error(relative);
  }
  return folder;
}

std::string style_of(const BoardItem& item) {
  using text::shortest_f32;
  return "position:absolute;left:" + shortest_f32(item.x) + "px;top:" + shortest_f32(item.y) +
         "px;width:" + shortest_f32(item.w) + "px;height:" + shortest_f32(item.h) + "px;";
}

// Ids, kinds, sources and texts are escaped because they land inside markup, where a quote or "<"
// would end the attribute or open a tag. Every kind other than photo becomes a div with its text,
// empty when the item has none.
void append_item_line(std::string& page, const BoardItem& item, bool layer_names) {
  const std::string layer = layer_names ? " data-layer-name=\"" + html_escape(item.kind) + "\"" : "";
  if (item.kind == "photo") {
    page += "  <img data-node-id=\"" + html_escape(item.id) + "\"" + layer + " src=\"images/" +
            html_escape(item.src ? std::string_view(*item.src) : std::string_view()) + "\" style=\"" +
            style_of(item) + "object-fit:cover;\" />\n";
  } else {
    page += "  <div data-node-id=\"" + html_escape(item.id) + "\"" + layer + " style=\"" + style_of(item) +
            "\">" + html_escape(item.text ? std::string_view(*item.text) : std::string_view()) + "</div>\n";
  }
}

std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// The file stem of a node: its id when that is a safe, visible file name, else the id made safe as the
// board export names its files, numbered ("-2", "-3" …) past a made-safe stem this call already
// used, so that two ids never share one file.
std::string file_stem(const std::string& id, std::unordered_map<std::string, unsigned>& used) {
  // A leading dot would make a hidden file, which the output folder refuses for the whole call.
  if (fsutil::safe_segment(id) && !id.starts_with('.')) {
    // Recorded so that a made-safe stem later in the same call steps past this name. Only the
    // presence of the key is ever tested, not the count.
    ++used[id];
    return id;
  }
  const std::string base = board_render::board_render_safe_name(id);
  std::string stem = base;
  // If three different ids all come out as "x", they get "x", "x-2" and "x-3".
  for (unsigned n = 2; used.contains(stem); ++n) stem = base + "-" + std::to_string(n);
  ++used[stem];
  return stem;
}

}  // namespace

Json h_export_nodes(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::vector<std::string> ids = string_elements(args, "nodeIds");
  if (ids.empty()) throw AppError::client(400, "export_nodes requires a non-empty nodeIds array.");
  const std::string format = internal::text_arg(args, "format").value_or("json");
  if (format != "json") {
    throw AppError::client(400, "Only json export is supported in-process (got \"" + format + "\").");
  }
  const std::string relative = internal::text_arg(args, "outputDir").value_or(std::string(kNodesExportDir));
  const fs::path folder = nodes_folder(project_id, relative);
  const fs::path project = registry::project_dir_path(project_id);
  // Runs after all argument checks, so a refused call leaves no folder behind. ELOOP is what the
  // system reports for a symbolic link that may not be followed, and it is answered as an outside
  // path.
  if (auto made = fsutil::create_dirs_beneath(project, folder); !made) {
    const auto* io = made.error().get<app_error::Io>();
    if (io && io->os_code == ELOOP) throw first_party_mcp::outside_path_error(relative);
    throw std::move(made.error());
  }

  const std::vector<BoardItem> items = node_graph::load_board_items(project_id);
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(items.size());
  // try_emplace keeps the earliest item when an id occurs twice. The keys are views into items, so
  // that vector must stay unchanged while the map is in use.
  for (std::size_t i = 0; i < items.size(); ++i) first.try_emplace(items[i].id, i);

  Json exported = Json::array();
  Json missing = Json::array();
  std::unordered_map<std::string, unsigned> written_stems;
  // Repeats in the request are not merged: a safe id asked for twice gives two entries with the
  // same path, the second write replacing the first.
  for (const std::string& id : ids) {
    const auto it = first.find(id);
    if (it == first.end()) {
      missing.push_back(id);
      continue;
    }
    const BoardItem& item = items[it->second];
    const fs::path written = first_party_mcp::write_project_output(
        project_id, (folder / (file_stem(item.id, written_stems) + ".json")).string(), json::to_pretty(item));
    Json entry = Json::object();
    entry["node"] = id;
    entry["path"] = path_text(written);
    exported.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["exported"] = std::move(exported);
  out["format"] = "json";
  out["missing"] = std::move(missing);
  return out;
}

Json h_export_html(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::string format = internal::text_arg(args, "format").value_or("html-tailwind");
  if (format != "html-tailwind" && format != "html") {
    throw AppError::client(400, "Only html / html-tailwind output is supported in-process (got \"" + format + "\").");
  }
  std::vector<std::string> ids = string_elements(args, "nodeIds");
  const board::Board board = board::load_board(project_id);
  std::vector<const BoardItem*> selected;
  if (ids.empty()) {
    selected.reserve(board.items.size());
    for (const BoardItem& item : board.items) selected.push_back(&item);
  } else {
    // The ids are moved into the scope here and must not be read afterwards.
    selected = board_render::selected_items(board, board_render::RenderScope::nodes(std::move(ids)));
  }
  // Positioned elements without a z-index are painted in document order, so ascending z puts the
  // front item last in the page. The stable sort keeps board order among equal z.
  std::ranges::stable_sort(selected, [](const BoardItem* a, const BoardItem* b) { return a->z < b->z; });
  const auto flag = args.find("includeLayerNames");
  // Names are on by default. Only the JSON value false turns them off; a missing flag, 0 or
  // "false" keeps them.
  const bool layer_names = !(flag != args.end() && flag->is_boolean() && !flag->get<bool>());

  std::string page(kPageHead);
  for (const BoardItem* item : selected) append_item_line(page, *item, layer_names);
  page += kPageTail;

  const std::string relative = first_party_mcp::output_relative(args, kBoardExportPage);
  (void)first_party_mcp::safe_project_relative(project_id, relative);
  const fs::path written = first_party_mcp::write_project_output(project_id, relative, page);
  Json out = Json::object();
  // Counts bytes, not characters, so text outside ASCII makes this larger than the visible length.
  out["bytes"] = static_cast<std::uint64_t>(page.size());
  out["format"] = format;
  out["nodeCount"] = static_cast<std::uint64_t>(selected.size());
  out["path"] = path_text(written);
  return out;
}

void add_export_handlers(first_party_mcp::HandlerFamilyTable& table) {
  table["h_export_nodes"] = &internal::entry<&h_export_nodes>;
  table["h_export_html"] = &internal::entry<&h_export_html>;
}

}  // namespace zorv::canvas_tools
