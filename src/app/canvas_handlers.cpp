/*
 * Regroups board photos into a labelled frame on a tool call, and installs the canvas family of
 * tool handlers. The handler reduces loosely typed JSON to a project id, a label and an optional
 * id list, then reports what the board placed. A label or id list of the wrong type counts as
 * absent and is not refused.
 */
#include "app/canvas_handlers.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/screenshot_handlers.hpp"
#include "board/board_assets.hpp"
#include "core/text.hpp"
#include "tools/dispatch.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::app {

namespace {

using first_party_mcp::HandlerInput;
using Json = nlohmann::json;

constexpr std::string_view kDefaultLabel = "References";
constexpr std::string_view kGridNote =
    "Photos were regrouped into a named frame. Call organize_board after a messy intake.";

std::expected<Json, AppError> h_organize_board(const HandlerInput& in) {
  // Static, so the reference below stays valid when arguments are missing or not an object.
  static const Json kEmpty = Json::object();
  const Json& args = in.arguments && in.arguments->is_object() ? *in.arguments : kEmpty;
  // Template mode arrives with the native moodboards.
  if (args.contains("templateId")) {
    // The key's presence is enough: a null templateId is refused as well.
    return std::unexpected(AppError::config(first_party_mcp::not_available_text(in.server, in.tool)));
  }
  const std::string project_id = first_party_mcp::resolve_project(args);

  // "  Mood  " becomes "Mood", while a blank or non-string label keeps the default.
  std::string label(kDefaultLabel);
  if (const auto it = args.find("label"); it != args.end() && it->is_string()) {
    const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) label = std::string(trimmed);
  }
  std::optional<std::vector<std::string>> ids;
  if (const auto it = args.find("itemIds"); it != args.end() && it->is_array()) {
    std::vector<std::string> listed;
    for (const Json& element : *it) {
      if (element.is_string()) listed.push_back(element.get<std::string>());
    }
    // A list without strings stays unset, so [1, null] acts like no itemIds, while ["a", 2]
    // selects just "a". The board call gets a null pointer for the unset case.
    if (!listed.empty()) ids = std::move(listed);
  }

  const std::vector<std::string> placed =
      board::organize_board(project_id, ids ? &*ids : nullptr, label);
  Json result = Json::object();
  result["fileId"] = project_id;
  result["label"] = label;
  result["itemIds"] = placed;
  result["note"] = kGridNote;
  return result;
}

}  // namespace

void install_design_canvas_handlers() {
  first_party_mcp::HandlerFamilyTable table;
  table["h_organize_board"] = &h_organize_board;
  // Added before the install call, which moves the table away.
  add_screenshot_handlers(table);
  first_party_mcp::install_handler_family(first_party_mcp::HandlerFamily::DesignCanvas,
                                          std::move(table));
}

}  // namespace zorv::app
