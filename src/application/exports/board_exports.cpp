#include "exports/board_exports.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "board_render/board_html.hpp"
#include "board_render/board_svg.hpp"
#include "board_render/pdf_writer.hpp"
#include "board_render/rasterize.hpp"
#include "core/error.hpp"
#include "core/heap.hpp"
#include "core/text.hpp"
#include "registry/projects.hpp"
#include "tools/output_path.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kParsesNoHtml =
    "write_html serializes the current board to a standalone HTML document; it does not parse HTML "
    "onto the canvas. Use create_board_node / set_text_content to add content.";
constexpr std::string_view kNothingSelected = "Nothing to serialize: the selection is empty.";
constexpr std::string_view kDefaultOutput = "exports/board.html";
constexpr std::string_view kUntitled = "Zorv board";
constexpr std::string_view kNeedsNodeIds = "export_combined_pdf requires a non-empty nodeIds array.";
constexpr std::string_view kNoneOnBoard = "None of the nodeIds exist on this board - call get_children for the ids.";
constexpr std::string_view kCombinedPdf = "exports/combined.pdf";
constexpr float kPageScale = 2.0f;
constexpr board_render::Rgb kPageBackground = {244, 244, 245};
constexpr std::uint8_t kPageQuality = 90;

// Hands the heaps' free pages back to the system when the call ends. An export of many pages
// makes and frees a page's worth of blocks thousands of times on whichever worker runs it, and
// the allocator keeps the freed pages, so the process would stay as large as the export made it
// long after the file is written.
struct ReturnFreeMemory {
  ReturnFreeMemory() = default;
  ReturnFreeMemory(const ReturnFreeMemory&) = delete;
  ReturnFreeMemory& operator=(const ReturnFreeMemory&) = delete;
  ~ReturnFreeMemory() { heap::return_free_memory(); }
};

}  // namespace

Json h_write_html(const Json& args) {
  static const Json kEmpty = Json::object();
  const Json& a = args.is_object() ? args : kEmpty;
  if (const auto it = a.find("html"); it != a.end() && it->is_string() &&
                                      !text::trim(it->get_ref<const std::string&>()).empty()) {
    throw AppError::client(400, std::string(kParsesNoHtml));
  }
  const std::string project_id = resolve_project(a);
  const board::Board board = board::load_board(project_id);

  std::vector<std::string> ids;
  if (const auto it = a.find("nodeIds"); it != a.end() && it->is_array()) {
    for (const Json& element : *it) {
      if (element.is_string()) ids.push_back(element.get<std::string>());
    }
  }
  const board_render::RenderScope scope =
      ids.empty() ? board_render::RenderScope{} : board_render::RenderScope::nodes(std::move(ids));
  const auto embed_it = a.find("embedImages");
  const bool embed = embed_it == a.end() || !embed_it->is_boolean() || embed_it->get<bool>();

  std::string title(kUntitled);
  try {
    title = registry::get_project(project_id).title;
  } catch (const AppError&) {
    // A missing project record leaves the page untitled.
  }
  const fs::path images = project_images_dir(project_id);
  std::optional<std::string> page = board_render::board_to_html(board, &images, scope, embed, title);
  if (!page) throw AppError::client(404, std::string(kNothingSelected));

  Json out = Json::object();
  out["fileId"] = project_id;
  if (const auto rt = a.find("returnText"); rt != a.end() && rt->is_boolean() && rt->get<bool>()) {
    out["bytes"] = page->size();
    out["html"] = std::move(*page);
    return out;
  }
  const fs::path target = write_project_output(project_id, output_relative(a, kDefaultOutput), *page);
  out["path"] = text::from_utf8_lossy(target.native());
  out["bytes"] = page->size();
  out["embeddedImages"] = embed;
  return out;
}

Json h_export_combined_pdf(const Json& args) {
  // Declared first, so it runs after the board, its index and every page are gone.
  const ReturnFreeMemory trim_at_end;
  static const Json kEmpty = Json::object();
  const Json& a = args.is_object() ? args : kEmpty;
  const std::string project_id = resolve_project(a);
  std::vector<std::string> ids;
  if (const auto it = a.find("nodeIds"); it != a.end() && it->is_array()) {
    for (const Json& element : *it) {
      if (element.is_string()) ids.push_back(element.get<std::string>());
    }
  }
  if (ids.empty()) throw AppError::client(400, std::string(kNeedsNodeIds));
  // Refused before any page is drawn.
  const std::string relative = output_relative(a, kCombinedPdf);
  (void)check_output_path(relative);
  const board::Board board = board::load_board(project_id);
  const board_render::BoardIndex index(board);

  std::vector<const board::BoardItem*> found;
  Json missing = Json::array();
  for (const std::string& id : ids) {
    if (const board::BoardItem* item = index.find(id)) {
      found.push_back(item);
    } else {
      missing.push_back(id);
    }
  }
  if (found.empty()) throw AppError::client(404, std::string(kNoneOnBoard));
  // Reading order: top to bottom, then left to right; equal positions keep the request order.
  std::ranges::stable_sort(found, [](const board::BoardItem* l, const board::BoardItem* r) {
    const float ly = l->y, ry = r->y;
    if (ly < ry) return true;
    if (ry < ly) return false;
    return static_cast<float>(l->x) < static_cast<float>(r->x);
  });
  const fs::path images = project_images_dir(project_id);

  // Each page is drawn, encoded and written to the file before the next is drawn: the call holds
  // one page and the cross-reference offsets, however large the board.
  Json nodes = Json::array();
  std::size_t bytes = 0;
  const fs::path target = write_project_output_streamed(project_id, relative, [&](const auto& append) {
    board_render::PdfStreamWriter writer(found.size(), append);
    for (const board::BoardItem* item : found) {
      const auto doc = board_render::board_to_svg(board, &images, board_render::RenderScope::node(item->id), true,
                                                  true, &index);
      if (!doc) throw AppError::config(fmt::format("Node \"{}\" could not be drawn.", item->id));
      const board_render::Raster page = board_render::rasterize_svg(doc->svg, kPageBackground, kPageScale);
      writer.add_page(page, doc->width, doc->height, kPageQuality);
      nodes.push_back(item->id);
    }
    bytes = writer.finish();
  });
  Json out = Json::object();
  out["bytes"] = bytes;
  out["fileId"] = project_id;
  out["missing"] = std::move(missing);
  out["nodes"] = std::move(nodes);
  out["pages"] = found.size();
  out["path"] = text::from_utf8_lossy(target.native());
  out["renderer"] = "offline-svg";
  return out;
}

}  // namespace zorv::first_party_mcp
