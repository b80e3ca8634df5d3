/*
 * Turns the selected items of one board into image files and answers with a record of each file
 * written. h_export works in stages: it checks the arguments, loads the board, expands the nodes
 * argument into a list of targets, names and checks every target, and only then draws and writes
 * them one by one. The early stages throw before anything is on disk, so a bad scale or path costs
 * no files. The targets point into the loaded board, which therefore has to stay unchanged until
 * the last one is drawn.
 */
#include "exports/node_export.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "board_render/board_svg.hpp"
#include "board_render/markup.hpp"
#include "board_render/rasterize.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "tools/output_path.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Adding video to h_export would mean replacing this refusal, which is thrown before the board is
// even loaded.
constexpr std::string_view kVideoRefused =
    "Video export is not available in-process - no encoder runs outside the desktop exporter. "
    "Export image frames instead.";
constexpr std::string_view kNeedsNodes =
    "export requires nodes: a record of nodeId \u2192 settings (or \"nodes-with-exports-only\").";
constexpr std::string_view kEveryNode = "nodes-with-exports-only";
constexpr std::string_view kNoTarget = "export matched no board items to export.";
constexpr std::string_view kDefaultDir = "exports";
constexpr board_render::Rgb kBackground = {0xF4, 0xF4, 0xF5};
constexpr std::uint8_t kJpegQuality = 90;

// One file to write. The item pointer refers to an element of the board's item list in h_export,
// so adding or removing items while targets exist would leave it dangling.
struct Target {
  const board::BoardItem* item = nullptr;
  float factor = 1.0f;
  std::string relative;  // outputDir joined with the file name
};

// The argument trimmed, or `fallback` when it is missing, no string or blank.
std::string trimmed_or(const Json& a, const char* key, std::string_view fallback) {
  if (const auto it = a.find(key); it != a.end() && it->is_string()) {
    const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(fallback);
}

// The result serves both as the file extension and as the switch between the SVG, PNG and JPEG
// branches in h_export, so "JPEG" and "jpeg" must both come out as "jpg".
std::string read_format(const Json& a) {
  std::string format = trimmed_or(a, "format", "png");
  std::ranges::transform(format, format.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (format == "jpeg") return "jpg";
  if (format == "png" || format == "jpg" || format == "svg") return format;
  throw AppError::client(
      400, fmt::format("Export format \"{}\" is not supported in-process (png | jpg | svg).", format));
}

// Returns the first item with the id, as a pointer into the board passed in, or null when there is
// none.
const board::BoardItem* find_item(const board::Board& board, std::string_view id) {
  const auto it = std::ranges::find(board.items, id, &board::BoardItem::id);
  return it == board.items.end() ? nullptr : &*it;
}

// The scale strings of one node's settings: each element's `scale`, "1x" for an element that
// has none; one "1x" for an empty list or a value that is no list.
std::vector<std::string> scale_strings(const Json& settings) {
  // For example, [{"scale":"2x"}, {}, 5] gives "2x", "1x", "1x": an element that cannot be read
  // still yields a target.
  std::vector<std::string> out;
  if (settings.is_array()) {
    for (const Json& element : settings) {
      const auto it = element.is_object() ? element.find("scale") : element.end();
      out.push_back(element.is_object() && it != element.end() && it->is_string()
                        ? it->get<std::string>()
                        : std::string("1x"));
    }
  }
  if (out.empty()) out.emplace_back("1x");
  return out;
}

}  // namespace

float parse_export_scale(std::string_view text, float item_w, float item_h) {
  const auto refused = [&] {
    return AppError::client(400, fmt::format("Export scale \"{}\" is not a number plus a unit: x "
                                             "(multiplier), w (width), h (height), p (shortest side).",
                                             text));
  };
  // The shortest valid text is one digit and a unit. The test also has to precede back(), which is
  // undefined on an empty view.
  if (text.size() < 2) throw refused();
  const char unit = text.back();
  const std::string_view number = text.substr(0, text.size() - 1);
  if (unit != 'x' && unit != 'w' && unit != 'h' && unit != 'p') throw refused();
  // from_chars takes no leading "+"; the usual notation allows it.
  const std::string_view digits = number.starts_with('+') ? number.substr(1) : number;
  // Once a leading "+" is removed, a second sign is refused here, since from_chars would accept
  // the "-" of "+-2x" as part of the number.
  if (digits.empty() || (digits.size() < number.size() && (digits.front() == '+' || digits.front() == '-')))
    throw refused();
  float value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                         std::chars_format::general);
  // The end check refuses leftovers such as the blank in "2 x". from_chars also reads "inf" and
  // "nan", hence the finite test.
  if (ec != std::errc{} || end != digits.data() + digits.size() || !std::isfinite(value) || !(value > 0))
    throw refused();
  // For an item of 400 x 200, "2x" gives 2, "800w" gives 2, "300h" gives 1.5 and "300p" gives 1.5,
  // because 200 is the shorter side.
  switch (unit) {
    case 'x': return value;
    case 'w': return value / item_w;
    case 'h': return value / item_h;
    default: return value / std::min(item_w, item_h);
  }
}

Json h_export(const Json& args) {
  // Static, because the reference below may bind to it for the whole call; arguments that are not
  // an object are read as an empty one.
  static const Json kEmpty = Json::object();
  const Json& a = args.is_object() ? args : kEmpty;
  const std::string project_id = resolve_project(a);
  if (trimmed_or(a, "type", "image") != "image") throw AppError::client(400, std::string(kVideoRefused));
  const std::string format = read_format(a);
  const board::Board board = board::load_board(project_id);

  // The targets, in the order they are drawn.
  std::vector<Target> targets;
  Json missing = Json::array();
  const auto nodes = a.find("nodes");
  if (nodes != a.end() && nodes->is_string() && nodes->get_ref<const std::string&>() == kEveryNode) {
    for (const board::BoardItem& item : board.items) targets.push_back({&item, 1.0f, {}});
  } else if (nodes != a.end() && nodes->is_object()) {
    // The object keeps its keys in ascending byte order.
    for (const auto& [id, settings] : nodes->items()) {
      const board::BoardItem* item = find_item(board, id);
      // An unknown id is reported in the answer instead of failing the call, and its settings are
      // never parsed, so a bad scale there goes unnoticed.
      if (!item) {
        missing.push_back(id);
        continue;
      }
      for (const std::string& scale : scale_strings(settings))
        targets.push_back({item, parse_export_scale(scale, static_cast<float>(item->w), static_cast<float>(item->h)), {}});
    }
  } else {
    throw AppError::client(400, std::string(kNeedsNodes));
  }
  // Also reached when every requested id was unknown, in which case the list of missing ids is not
  // returned.
  if (targets.empty()) throw AppError::client(400, std::string(kNoTarget));

  // File names: a node's first target is its stem, the n-th "<stem>-<n>"; a name this call
  // already used takes the next free suffix, so no two targets write one file.
  const std::string dir = trimmed_or(a, "outputDir", kDefaultDir);
  (void)safe_project_relative(project_id, dir);
  // Counted by raw id, while `used` holds whole file names, because different ids can lead to the
  // same name.
  std::map<std::string, unsigned> per_node;
  std::set<std::string> used;
  for (Target& target : targets) {
    const std::string stem = board_render::board_render_safe_name(target.item->id);
    // With stems "a" (two scales) and "a-2", the first two names are "a.png" and "a-2.png"; the
    // third target finds "a-2.png" taken and becomes "a-2-2.png".
    unsigned n = ++per_node[target.item->id];
    std::string name = n == 1 ? fmt::format("{}.{}", stem, format) : fmt::format("{}-{}.{}", stem, n, format);
    while (used.contains(name)) name = fmt::format("{}-{}.{}", stem, ++n, format);
    used.insert(name);
    target.relative = (fs::path(dir) / name).generic_string();
    (void)check_output_path(target.relative);
  }

  const fs::path images = project_images_dir(project_id);
  Json exported = Json::array();
  for (const Target& target : targets) {
    const auto doc = board_render::board_to_svg(board, &images, board_render::RenderScope::node(target.item->id),
                                                true, true);
    if (!doc) throw AppError::config(fmt::format("Node \"{}\" could not be drawn.", target.item->id));
    std::string bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (format == "svg") {
      // Drops the fraction (400.9 gives 400), turns zero, negative and NaN sides into 0 and caps
      // large ones, since converting an out-of-range float to an integer is undefined.
      const auto cut = [](float side) {
        return side > 0 ? static_cast<std::uint32_t>(std::min<double>(side, UINT32_MAX)) : 0u;
      };
      width = cut(doc->width);
      height = cut(doc->height);
      bytes = doc->svg;
    } else {
      // Only this branch uses the scale factor; an SVG is written as drawn and reports the
      // document's own size.
      const board_render::Raster raster = board_render::rasterize_svg(doc->svg, kBackground, target.factor);
      width = raster.width;
      height = raster.height;
      bytes = format == "png" ? raster.to_png() : raster.to_jpeg(kJpegQuality, kBackground);
    }
    const fs::path written = write_project_output(project_id, target.relative, bytes);
    Json entry = Json::object();
    entry["bytes"] = bytes.size();
    entry["format"] = format;
    entry["height"] = height;
    entry["nodeId"] = target.item->id;
    // A native path may hold bytes that are not UTF-8, and by default the JSON library throws on
    // those when it serialises.
    entry["path"] = text::from_utf8_lossy(written.native());
    entry["width"] = width;
    exported.push_back(std::move(entry));
  }

  Json out = Json::object();
  out["exported"] = std::move(exported);
  out["fileId"] = project_id;
  out["missing"] = std::move(missing);
  out["renderer"] = "offline-svg";
  out["type"] = "image";
  return out;
}

}  // namespace zorv::first_party_mcp
