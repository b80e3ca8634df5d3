/*
 * Fills two handler tables and hands them to the tool dispatcher: one for the looks, planner and
 * carousel tools, one with a single entry for the template pack catalog. Handlers that need
 * nothing but JSON arguments go through one adapter, which puts an empty object in place of absent
 * or non-object arguments. Creating and rendering a look have adapters of their own, because they
 * also take an account generation and the cancel token. Background removal is the one handler
 * whose body is here; its errors leave as exceptions rather than as the error side of the result.
 */
#include "looks/looks_planner_handlers.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "carousel_templates/pack_store.hpp"
#include "looks/approvals.hpp"
#include "looks/background_remove.hpp"
#include "looks/call_sheet.hpp"
#include "looks/carousel_export.hpp"
#include "looks/carousel_slides_render.hpp"
#include "looks/carousel_template_tools.hpp"
#include "looks/carousel_tools.hpp"
#include "looks/look_create.hpp"
#include "looks/look_records.hpp"
#include "looks/planner_tools.hpp"
#include "looks/render_look_tool.hpp"
#include "looks/shot_tools.hpp"
#include "store/account_boundary.hpp"
#include "tools/dispatch.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"

namespace zorv::looks {

namespace {

using Json = nlohmann::json;

}  // namespace

// The availability question is answered before the other arguments are looked at, so it needs
// neither a file name nor a project.
Json h_remove_image_background(const Json& args) {
  // The type test has to precede get<bool>, which throws on a value of another type. A string
  // "true" or the number 1 therefore counts as no availability request and goes on to the removal.
  if (const auto it = args.find("availability"); it != args.end() && it->is_boolean() && it->get<bool>()) {
    return background_remove::availability();
  }
  const std::optional<std::string> file_name = first_party_mcp::arg_str(args, "asset_filename");
  // Checked before the project is resolved, so a call lacking both is told about the file name.
  if (!file_name) throw background_remove::invalid("asset_filename required.");
  const std::string project_id = first_party_mcp::resolve_project(args);
  return background_remove::remove(project_id, *file_name);
}

void install_looks_planner_carousels_handlers() {
  using first_party_mcp::HandlerInput;
  // The lambda copies the function pointer, so the handler stays usable after the installer and
  // this local adapter are gone.
  auto wrap = [](Json (*f)(const Json&)) -> first_party_mcp::ToolHandler {
    return [f](const HandlerInput& in) -> std::expected<Json, AppError> {
      // Built on the first call and then shared; C++ makes the initialisation of a local static
      // thread safe, and the object is const afterwards.
      static const Json kEmpty = Json::object();
      return f(in.arguments && in.arguments->is_object() ? *in.arguments : kEmpty);
    };
  };
  first_party_mcp::HandlerFamilyTable table;
  table["h_remove_image_background"] = wrap(&h_remove_image_background);
  table["h_create_planned_post"] = wrap(&h_create_planned_post);
  table["h_update_planned_post"] = wrap(&h_update_planned_post);
  table["h_list_planned_posts"] = wrap(&h_list_planned_posts);
  table["h_set_planned_status"] = wrap(&h_set_planned_status);
  table["h_pending_approvals"] = wrap(&h_pending_approvals);
  table["h_get_carousel"] = wrap(&h_get_carousel);
  table["h_list_carousels"] = wrap(&h_list_carousels);
  table["h_create_carousel"] = wrap(&h_create_carousel);
  table["h_add_carousel_slides"] = wrap(&h_add_carousel_slides);
  table["h_reorder_carousel_slides"] = wrap(&h_reorder_carousel_slides);
  table["h_update_carousel_slide"] = wrap(&h_update_carousel_slide);
  table["h_import_carousel_font"] = wrap(&h_import_carousel_font);
  table["h_place_carousel_on_board"] = wrap(&h_place_carousel_on_board);
  table["h_create_board_carousel"] = wrap(&h_create_board_carousel);
  table["h_export_carousel"] = wrap(&h_export_carousel);
  table["h_get_carousel_template"] = wrap(&h_get_carousel_template);
  table["h_render_carousel_template"] = wrap(&h_render_carousel_template);
  table["h_extract_carousel_template_image"] = wrap(&h_extract_carousel_template_image);
  table["h_render_carousel_slides"] = wrap(&h_render_carousel_slides);
  table["h_get_shotlist"] = wrap(&h_get_shotlist);
  table["h_add_shots"] = wrap(&h_add_shots);
  table["h_update_shot"] = wrap(&h_update_shot);
  table["h_move_shot"] = wrap(&h_move_shot);
  table["h_set_call_sheet"] = wrap(&h_set_call_sheet);
  table["h_list_looks"] = wrap(&h_list_looks);
  table["h_get_look"] = wrap(&h_get_look);
  table["h_update_look"] = wrap(&h_update_look);
  table["h_delete_look"] = wrap(&h_delete_look);
  // Does not fit the adapter's one-argument signature, so the fallback to an empty object is
  // repeated here.
  table["h_create_look"] = [](const HandlerInput& in) -> std::expected<Json, AppError> {
    static const Json kEmpty = Json::object();
    const Json& args = in.arguments && in.arguments->is_object() ? *in.arguments : kEmpty;
    // A generation sent with the call wins; otherwise the one current at this moment is used.
    // value_or evaluates its argument either way, so generation() runs on both paths.
    return h_create_look(args, in.expected_generation.value_or(account_boundary::generation()),
                         in.cancel);
  };
  table["h_render_look"] = [](const HandlerInput& in) -> std::expected<Json, AppError> {
    static const Json kEmpty = Json::object();
    const Json& args = in.arguments && in.arguments->is_object() ? *in.arguments : kEmpty;
    return h_render_look(args, in.expected_generation.value_or(account_boundary::generation()),
                         in.cancel);
  };
  // The table is moved from here, so new entries have to be added above this call.
  first_party_mcp::install_handler_family(first_party_mcp::HandlerFamily::LooksPlannerCarousels,
                                          std::move(table));
  // The carousel template packs: the catalog of installed packs, the blank pack written first.
  first_party_mcp::HandlerFamilyTable packs;
  // Takes no settings from the call: the input is ignored, whatever its arguments hold.
  packs["catalog"] = [](const HandlerInput&) -> std::expected<Json, AppError> {
    return carousel_templates::catalog();
  };
  first_party_mcp::install_handler_family(first_party_mcp::HandlerFamily::TemplatePacks,
                                          std::move(packs));
}

}  // namespace zorv::looks
