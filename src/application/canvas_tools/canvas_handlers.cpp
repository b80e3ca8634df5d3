/*
 * Builds the handler table of the DesignCanvas family and implements the board-organising tool
 * itself. That tool has two paths, chosen by the presence of templateId: one finds a registered
 * board layout and applies it, the other regroups photos into a labelled frame. Input errors in
 * template mode come back as unexpected values rather than being thrown. The installer collects
 * the entries of the sibling sources into one local table and hands it over in a single step.
 */
#include "canvas_tools/canvas_handlers.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "canvas_tools/board_views.hpp"
#include "canvas_tools/comment_threads.hpp"
#include "canvas_tools/editor_state.hpp"
#include "canvas_tools/exports.hpp"
#include "canvas_tools/file_tools.hpp"
#include "canvas_tools/guides.hpp"
#include "canvas_tools/node_edits.hpp"
#include "canvas_tools/node_reads.hpp"
#include "canvas_tools/notes.hpp"
#include "canvas_tools/screenshot_handlers.hpp"
#include "canvas_tools/style_tools.hpp"
#include "board/board_assets.hpp"
#include "board/moodboard_apply.hpp"
#include "core/text.hpp"
#include "moodboard_templates/layout.hpp"
#include "tools/dispatch.hpp"
#include "tools/registry.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::canvas_tools {

namespace {

using first_party_mcp::HandlerInput;
using Json = nlohmann::json;

constexpr std::string_view kDefaultLabel = "References";
constexpr std::string_view kGridNote =
    "Photos were regrouped into a named frame. Call organize_board after a messy intake.";

// Template mode: the native moodboard layout named by templateId (with or without its prefix),
// applied with the arguments as the caller sent them.
std::expected<Json, AppError> organize_from_template(const HandlerInput& in, const Json& args,
                                                     const std::string& project_id) {
  // The key must exist, since operator[] on a const JSON object does not insert a missing one;
  // h_organize_board checks with contains() before calling.
  const Json& requested = args["templateId"];
  const std::string_view trimmed =
      requested.is_string() ? text::trim(requested.get_ref<const std::string&>()) : "";
  if (trimmed.empty()) {
    return std::unexpected(AppError::client(400, "templateId must be a native moodboard ID."));
  }
  // Both spellings lead to the same entry: with a prefix P, "x" and "Px" are each looked up as
  // "Px".
  const std::string_view prefix = moodboard_templates::kTemplatePrefix;
  const std::string registry_id =
      trimmed.starts_with(prefix) ? std::string(trimmed) : std::string(prefix) + std::string(trimmed);
  const Json* layout = nullptr;
  for (const first_party_mcp::RegistryArtifact& a : first_party_mcp::artifacts()) {
    if (a.kind != "template" || a.id != registry_id) continue;
    // The first entry with the id decides, whether or not it is a board layout.
    if (a.template_ && a.template_->value().is_object() &&
        a.template_->value().value("surface", Json()) == "board") {
      // The pointer refers into the registry's own entry, with no copy made, so the layout is only
      // borrowed for the call below.
      layout = &a.template_->value();
    }
    break;
  }
  if (!layout) {
    return std::unexpected(AppError::client(
        400, "Unknown native moodboard template: " + std::string(trimmed) +
                 ". Discover built-in layouts with search_registry / get_registry_item."));
  }
  return board::apply_moodboard(project_id, args, *layout, in.worker_region);
}

std::expected<Json, AppError> h_organize_board(const HandlerInput& in) {
  // Missing arguments, or any that are not an object, are read as an empty object. It is static so
  // that `args` can refer to it without a copy.
  static const Json kEmpty = Json::object();
  const Json& args = in.arguments && in.arguments->is_object() ? *in.arguments : kEmpty;
  const std::string project_id = first_party_mcp::resolve_project(args);
  // The key alone selects template mode, whatever its value: a null templateId is answered with a
  // 400 and does not fall back to grouping.
  if (args.contains("templateId")) return organize_from_template(in, args, project_id);

  std::string label(kDefaultLabel);
  if (const auto it = args.find("label"); it != args.end() && it->is_string()) {
    // A blank label counts as none: "  " keeps the default, while " Mood " becomes "Mood".
    const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) label = std::string(trimmed);
  }
  // Stays empty when itemIds is absent, is not an array or holds no text, so all three reach
  // organize_board as a null pointer and never as an empty list. For [1, "a"] the list is just
  // "a".
  std::optional<std::vector<std::string>> ids;
  if (const auto it = args.find("itemIds"); it != args.end() && it->is_array()) {
    std::vector<std::string> listed;
    for (const Json& element : *it) {
      if (element.is_string()) listed.push_back(element.get<std::string>());
    }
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
  // A new table on every call, filled completely before it is moved into the slot. Entries are
  // assigned by key, so handler names must be unique across the sources: a later one would replace
  // an earlier one.
  first_party_mcp::HandlerFamilyTable table;
  table["h_organize_board"] = &h_organize_board;
  add_screenshot_handlers(table);
  add_file_tool_handlers(table);
  add_guide_handlers(table);
  add_node_read_handlers(table);
  add_node_edit_handlers(table);
  add_editor_state_handlers(table);
  add_board_view_handlers(table);
  add_style_tool_handlers(table);
  add_note_handlers(table);
  add_comment_thread_handlers(table);
  add_export_handlers(table);
  first_party_mcp::install_handler_family(first_party_mcp::HandlerFamily::DesignCanvas,
                                          std::move(table));
}

}  // namespace zorv::canvas_tools
