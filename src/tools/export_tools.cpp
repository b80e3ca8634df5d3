/*
 * Serializes a project's board to one HTML page and either returns the text or writes it into the
 * project folder. h_write_html resolves the project, loads the board, derives the scope and image
 * option from loosely typed arguments, renders, and only then looks at the output path. Errors
 * leave as thrown AppErrors. install_export_handlers puts the handler in the dispatch table.
 */
#include "tools/export_tools.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "board_render/board_html.hpp"
#include "board_render/markup.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "tools/dispatch.hpp"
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

// A folder of the output path that is a link would carry the page out of the project (a synced
// "exports" pointing elsewhere): refused as a path outside the project. Folders still missing are
// created by the write.
void refuse_linked_folders(std::string_view project_id, std::string_view relative) {
  fs::path at(registry::project_dir_str(project_id));
  // Checks each folder from the project directory down, but not the file name itself: for
  // "a/b/page.html" it looks at "a" and then "a/b".
  for (const auto& step : fs::path(relative).parent_path()) {
    at /= step;
    struct stat st {};
    // lstat describes the link itself, where stat would follow it. A step that cannot be read ends
    // the walk, since a missing folder has nothing below it to check.
    if (::lstat(at.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) {
      throw AppError::client(400, fmt::format("\"{}\" must be a relative path inside the file's own directory.",
                                              relative));
    }
  }
}

}  // namespace

std::string html_escape(std::string_view text) { return board_render::esc(text); }

Json h_write_html(const Json& args) {
  // Static, because the reference below may bind to it; arguments that are not an object are read
  // as having no keys.
  static const Json kEmpty = Json::object();
  const Json& a = args.is_object() ? args : kEmpty;
  if (const auto it = a.find("html"); it != a.end() && it->is_string() &&
                                      !text::trim(it->get_ref<const std::string&>()).empty()) {
    throw AppError::client(400, std::string(kParsesNoHtml));
  }
  const std::string project_id = resolve_project(a);
  const board::Board board = board::load_board(project_id);

  std::vector<std::string> ids;
  // Elements that are not strings are skipped. A list that yields no ids, such as [] or [1], gives
  // the same default scope as a missing nodeIds.
  if (const auto it = a.find("nodeIds"); it != a.end() && it->is_array()) {
    for (const Json& element : *it) {
      if (element.is_string()) ids.push_back(element.get<std::string>());
    }
  }
  const board_render::RenderScope scope =
      ids.empty() ? board_render::RenderScope{} : board_render::RenderScope::nodes(std::move(ids));
  const auto embed_it = a.find("embedImages");
  // Images are embedded unless embedImages is the boolean false; null or "no" keeps the default.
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
    // The size has to be read before the next line moves the text out of the page.
    out["bytes"] = page->size();
    out["html"] = std::move(*page);
    return out;
  }
  std::string relative(kDefaultOutput);
  if (const auto op = a.find("outputPath"); op != a.end() && op->is_string()) {
    const std::string_view trimmed = text::trim(op->get_ref<const std::string&>());
    if (!trimmed.empty()) relative = std::string(trimmed);
  }
  // Both path checks come before write_atomic, so a refused path gets no page written.
  const fs::path target = safe_project_relative(project_id, relative);
  refuse_linked_folders(project_id, relative);
  if (auto written = fsutil::write_atomic(target, *page); !written) throw std::move(written.error());
  // File names are raw bytes, and dumping JSON that holds invalid UTF-8 throws by default, so the
  // path is converted first.
  out["path"] = text::from_utf8_lossy(target.native());
  out["bytes"] = page->size();
  out["embeddedImages"] = embed;
  return out;
}

void install_export_handlers() {
  HandlerFamilyTable table;
  table["h_write_html"] = [](const HandlerInput& in) -> std::expected<Json, AppError> {
    static const Json kEmpty = Json::object();
    return h_write_html(in.arguments ? *in.arguments : kEmpty);
  };
  install_handler_family(HandlerFamily::Exports, std::move(table));
}

}  // namespace zorv::first_party_mcp
