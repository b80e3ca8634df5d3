#include "tools/dispatch.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "first_party_mcp/tables.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"
#include "tools/catalogs.hpp"
#include "tools/local_catalogs.hpp"
#include "tools/registry.hpp"
#include "tools/results.hpp"
#include "usage/tool_counters.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;
using F = HandlerFamily;
using I = HandlerInputs;

constexpr std::optional<bool> kNoFlag = std::nullopt;
constexpr std::optional<bool> kFlagOn = true;
constexpr std::optional<bool> kFlagOff = false;

// One row per TOOL_SCOPES row, in the same order.
const std::array<HandlerRoute, kToolScopeRows> kHandlerRoutes = {{
    // zorv-design
    {"zorv-design", "list_files", F::DesignCanvas, "h_list_files", I::Args, kNoFlag, false},
    {"zorv-design", "open_file", F::DesignCanvas, "h_open_file", I::Args, kNoFlag, false},
    {"zorv-design", "get_basic_info", F::DesignCanvas, "h_get_basic_info", I::Args, kNoFlag, false},
    {"zorv-design", "get_selection", F::DesignCanvas, "h_get_selection", I::Args, kNoFlag, false},
    {"zorv-design", "get_node_info", F::DesignCanvas, "h_get_node_info", I::Args, kNoFlag, false},
    {"zorv-design", "get_children", F::DesignCanvas, "h_get_children", I::Args, kNoFlag, false},
    {"zorv-design", "get_tree_summary", F::DesignCanvas, "h_get_tree_summary", I::Args, kNoFlag, false},
    {"zorv-design", "find_nodes", F::DesignCanvas, "h_find_nodes", I::Args, kNoFlag, false},
    {"zorv-design", "list_comment_threads", F::DesignCanvas, "h_list_comment_threads", I::Args, kNoFlag, false},
    {"zorv-design", "get_comment_thread", F::DesignCanvas, "h_get_comment_thread", I::Args, kNoFlag, false},
    {"zorv-design", "list_comment_thread_authors", F::DesignCanvas, "h_list_comment_thread_authors", I::Args, kNoFlag, false},
    {"zorv-design", "list_looks", F::LooksPlannerCarousels, "h_list_looks", I::Args, kNoFlag, false},
    {"zorv-design", "get_look", F::LooksPlannerCarousels, "h_get_look", I::Args, kNoFlag, false},
    {"zorv-design", "get_shotlist", F::LooksPlannerCarousels, "h_get_shotlist", I::Args, kNoFlag, false},
    {"zorv-design", "list_planned_posts", F::LooksPlannerCarousels, "h_list_planned_posts", I::Args, kNoFlag, false},
    {"zorv-design", "list_carousels", F::LooksPlannerCarousels, "h_list_carousels", I::Args, kNoFlag, false},
    {"zorv-design", "list_carousel_templates", F::TemplatePacks, "catalog", I::None, kNoFlag, false},
    {"zorv-design", "get_carousel_template", F::LooksPlannerCarousels, "h_get_carousel_template", I::Args, kNoFlag, false},
    {"zorv-design", "get_carousel", F::LooksPlannerCarousels, "h_get_carousel", I::Args, kNoFlag, false},
    {"zorv-design", "create_file", F::DesignCanvas, "h_create_file", I::Args, kNoFlag, false},
    {"zorv-design", "set_comment_thread_status", F::DesignCanvas, "h_set_comment_thread_status", I::Args, kNoFlag, false},
    {"zorv-design", "delete_nodes", F::DesignCanvas, "h_delete_nodes", I::Args, kNoFlag, false},
    {"zorv-design", "set_text_content", F::DesignCanvas, "h_set_text_content", I::Args, kNoFlag, false},
    {"zorv-design", "rename_nodes", F::DesignCanvas, "h_rename_nodes", I::Args, kNoFlag, false},
    {"zorv-design", "move_nodes", F::DesignCanvas, "h_move_nodes", I::Args, kNoFlag, false},
    {"zorv-design", "duplicate_nodes", F::DesignCanvas, "h_duplicate_nodes", I::Args, kNoFlag, false},
    {"zorv-design", "finish_working_on_nodes", F::DesignCanvas, "h_finish_working_on_nodes", I::Args, kNoFlag, false},
    {"zorv-design", "record_agent_read", F::MediaCatalogBrainCron, "h_record_agent_activity", I::Args, kFlagOff, false},
    {"zorv-design", "record_agent_write", F::MediaCatalogBrainCron, "h_record_agent_activity", I::Args, kFlagOn, false},
    {"zorv-design", "get_guide", F::DesignCanvas, "h_get_guide", I::Args, kNoFlag, false},
    {"zorv-design", "get_jsx", F::DesignCanvas, "h_get_jsx", I::Args, kNoFlag, false},
    {"zorv-design", "get_computed_styles", F::DesignCanvas, "h_get_computed_styles", I::Args, kNoFlag, false},
    {"zorv-design", "update_styles", F::DesignCanvas, "h_update_styles", I::Args, kNoFlag, false},
    {"zorv-design", "wait_for_comment_threads", F::DesignCanvas, "h_wait_for_comment_threads", I::Args, kNoFlag, false},
    {"zorv-design", "get_fill_image", F::DesignCanvas, "h_get_fill_image", I::Args, kNoFlag, false},
    {"zorv-design", "get_screenshot", F::DesignCanvas, "h_get_screenshot", I::Args, kNoFlag, false},
    {"zorv-design", "export", F::Exports, "h_export", I::Args, kNoFlag, false},
    {"zorv-design", "export_combined_pdf", F::Exports, "h_export_combined_pdf", I::Args, kNoFlag, false},
    {"zorv-design", "export_media_plan", F::Exports, "h_export_media_plan", I::Args, kNoFlag, false},
    {"zorv-design", "export_deck", F::Exports, "h_export_deck", I::Args, kNoFlag, false},
    {"zorv-design", "reveal_export", F::Exports, "h_reveal_export", I::Args, kNoFlag, false},
    {"zorv-design", "export_brand_book", F::Exports, "h_export_brand_book", I::Args, kNoFlag, false},
    {"zorv-design", "export_estimate", F::Exports, "h_export_estimate", I::Args, kNoFlag, false},
    {"zorv-design", "write_html", F::Exports, "h_write_html", I::Args, kNoFlag, false},
    {"zorv-design", "mcp__write_html", F::Exports, "h_write_html", I::Args, kNoFlag, false},
    {"zorv-design", "export_edl", F::Exports, "h_export_edl", I::Args, kNoFlag, false},
    {"zorv-design", "render_cut", F::Exports, "h_render_cut", I::ArgsGeneration, kNoFlag, false},
    {"zorv-design", "create_look", F::LooksPlannerCarousels, "h_create_look", I::ArgsGeneration, kNoFlag, false},
    {"zorv-design", "update_look", F::LooksPlannerCarousels, "h_update_look", I::Args, kNoFlag, false},
    {"zorv-design", "render_look", F::LooksPlannerCarousels, "h_render_look", I::ArgsGeneration, kNoFlag, false},
    {"zorv-design", "delete_look", F::LooksPlannerCarousels, "h_delete_look", I::Args, kNoFlag, false},
    {"zorv-design", "add_shots", F::LooksPlannerCarousels, "h_add_shots", I::Args, kNoFlag, false},
    {"zorv-design", "update_shot", F::LooksPlannerCarousels, "h_update_shot", I::Args, kNoFlag, false},
    {"zorv-design", "move_shot", F::LooksPlannerCarousels, "h_move_shot", I::Args, kNoFlag, false},
    {"zorv-design", "set_call_sheet", F::LooksPlannerCarousels, "h_set_call_sheet", I::Args, kNoFlag, false},
    {"zorv-design", "create_planned_post", F::LooksPlannerCarousels, "h_create_planned_post", I::Args, kNoFlag, false},
    {"zorv-design", "update_planned_post", F::LooksPlannerCarousels, "h_update_planned_post", I::Args, kNoFlag, false},
    {"zorv-design", "set_planned_status", F::LooksPlannerCarousels, "h_set_planned_status", I::Args, kNoFlag, false},
    {"zorv-design", "export_captions", F::Exports, "h_export_captions", I::Args, kNoFlag, false},
    {"zorv-design", "create_carousel", F::LooksPlannerCarousels, "h_create_carousel", I::Args, kNoFlag, false},
    {"zorv-design", "add_carousel_slides", F::LooksPlannerCarousels, "h_add_carousel_slides", I::Args, kNoFlag, false},
    {"zorv-design", "reorder_carousel_slides", F::LooksPlannerCarousels, "h_reorder_carousel_slides", I::Args, kNoFlag, false},
    {"zorv-design", "place_carousel_on_board", F::LooksPlannerCarousels, "h_place_carousel_on_board", I::Args, kNoFlag, false},
    {"zorv-design", "render_carousel_slides", F::LooksPlannerCarousels, "h_render_carousel_slides", I::Args, kNoFlag, false},
    {"zorv-design", "render_carousel_template", F::LooksPlannerCarousels, "h_render_carousel_template", I::Args, kNoFlag, false},
    {"zorv-design", "extract_carousel_template_image", F::LooksPlannerCarousels, "h_extract_carousel_template_image", I::Args, kNoFlag, false},
    {"zorv-design", "remove_image_background", F::LooksPlannerCarousels, "h_remove_image_background", I::Args, kNoFlag, false},
    {"zorv-design", "import_carousel_font", F::LooksPlannerCarousels, "h_import_carousel_font", I::Args, kNoFlag, false},
    {"zorv-design", "export_carousel", F::LooksPlannerCarousels, "h_export_carousel", I::Args, kNoFlag, false},
    {"zorv-design", "update_carousel_slide", F::LooksPlannerCarousels, "h_update_carousel_slide", I::Args, kNoFlag, false},
    {"zorv-design", "create_board_carousel", F::LooksPlannerCarousels, "h_create_board_carousel", I::Args, kNoFlag, false},
    {"zorv-design", "create_page", F::NodeGraphStores, "h_create_page", I::Args, kNoFlag, false},
    {"zorv-design", "create_artboard", F::NodeGraphStores, "h_create_artboard", I::Args, kNoFlag, false},
    {"zorv-design", "get_font_family_info", F::NodeGraphStores, "h_get_font_family_info", I::Args, kNoFlag, false},
    {"zorv-design", "get_tokens", F::NodeGraphStores, "h_get_tokens", I::Args, kNoFlag, false},
    {"zorv-design", "create_tokens", F::NodeGraphStores, "h_create_tokens", I::Args, kNoFlag, false},
    {"zorv-design", "set_tokens", F::NodeGraphStores, "h_set_tokens", I::Args, kNoFlag, false},
    {"zorv-design", "pending_approvals", F::LooksPlannerCarousels, "h_pending_approvals", I::Args, kNoFlag, false},
    // zorv-canvas
    {"zorv-canvas", "get_editor_state", F::DesignCanvas, "h_get_editor_state", I::Args, kNoFlag, false},
    {"zorv-canvas", "get_guidelines", F::DesignCanvas, "h_get_guidelines", I::None, kNoFlag, false},
    {"zorv-canvas", "batch_get", F::DesignCanvas, "h_batch_get", I::Args, kNoFlag, false},
    {"zorv-canvas", "snapshot_layout", F::DesignCanvas, "h_snapshot_layout", I::Args, kNoFlag, false},
    {"zorv-canvas", "export_nodes", F::DesignCanvas, "h_export_nodes", I::Args, kNoFlag, false},
    {"zorv-canvas", "export_html", F::DesignCanvas, "h_export_html", I::Args, kNoFlag, false},
    {"zorv-canvas", "get_screenshot", F::DesignCanvas, "h_canvas_get_screenshot", I::Args, kNoFlag, false},
    {"zorv-canvas", "add_note", F::DesignCanvas, "h_add_note", I::Args, kNoFlag, false},
    {"zorv-canvas", "create_board_node", F::NodeGraphStores, "h_create_board_node", I::Args, kNoFlag, false},
    {"zorv-canvas", "update_board_node", F::NodeGraphStores, "h_update_board_node", I::Args, kNoFlag, false},
    {"zorv-canvas", "add_board_edge", F::NodeGraphStores, "h_add_board_edge", I::Args, kNoFlag, false},
    {"zorv-canvas", "delete_board_edge", F::NodeGraphStores, "h_delete_board_edge", I::Args, kNoFlag, false},
    {"zorv-canvas", "run_board_node", F::NodeGraphStores, "h_run_board_node", I::ArgsGeneration, kNoFlag, false},
    {"zorv-canvas", "cancel_board_render", F::NodeGraphStores, "h_cancel_board_render", I::Args, kNoFlag, false},
    {"zorv-canvas", "save_workflow_template", F::NodeGraphStores, "h_save_workflow_template", I::Args, kNoFlag, false},
    {"zorv-canvas", "list_workflow_runs", F::NodeGraphStores, "h_list_workflow_runs", I::Args, kNoFlag, false},
    {"zorv-canvas", "batch_design", F::AgentSurface, "h_batch_design", I::ArgsGenerationDesign, kNoFlag, false},
    {"zorv-canvas", "organize_board", F::DesignCanvas, "h_organize_board", I::Args, kNoFlag, false},
    {"zorv-canvas", "execute", F::NodeGraphStores, "h_canvas_execute", I::Args, kNoFlag, false},
    {"zorv-canvas", "get_variables", F::NodeGraphStores, "h_get_variables", I::Args, kNoFlag, false},
    {"zorv-canvas", "spawn_agents", F::AgentSurface, "h_spawn_agents", I::ArgsGenerationDesign, kNoFlag, false},
    {"zorv-canvas", "dispatch_coding_agent", F::AgentSurface, "h_dispatch_coding_agent", I::ArgsGeneration, kNoFlag, false},
    {"zorv-canvas", "run_local_shell", F::LocalMachine, "h_run_local_shell", I::ArgsGeneration, kNoFlag, false},
    // zorv-media
    {"zorv-media", "list_workspaces", F::MediaCatalogBrainCron, "h_list_workspaces", I::None, kNoFlag, false},
    {"zorv-media", "search_techniques", F::MediaCatalogBrainCron, "h_search_techniques", I::Args, kNoFlag, false},
    {"zorv-media", "list_models", F::MediaCatalogBrainCron, "h_list_models", I::Args, kNoFlag, false},
    {"zorv-media", "submit_feedback", F::MediaCatalogBrainCron, "h_submit_feedback", I::ArgsGeneration, kNoFlag, false},
    {"zorv-media", "list_assets", F::MediaCatalogBrainCron, "h_list_assets", I::Args, kNoFlag, false},
    {"zorv-media", "generate", F::MediaCatalogBrainCron, "h_generate", I::ArgsGeneration, kNoFlag, false},
    {"zorv-media", "upload_asset", F::MediaCatalogBrainCron, "h_upload_asset", I::ArgsGeneration, kNoFlag, false},
    {"zorv-media", "tag_assets", F::MediaCatalogBrainCron, "h_tag_assets", I::Args, kFlagOn, false},
    {"zorv-media", "untag_assets", F::MediaCatalogBrainCron, "h_tag_assets", I::Args, kFlagOff, false},
    {"zorv-media", "update_asset", F::MediaCatalogBrainCron, "h_update_asset", I::Args, kNoFlag, false},
    {"zorv-media", "execute", F::AgentSurface, "h_execute", I::Args, kNoFlag, false},
    {"zorv-media", "search_docs", F::NodeGraphStores, "h_search_docs", I::Args, kNoFlag, false},
    {"zorv-media", "run_technique", F::NodeGraphStores, "h_run_technique", I::ArgsGeneration, kNoFlag, false},
    {"zorv-media", "export_analytics", F::Exports, "h_export_analytics", I::Args, kNoFlag, false},
    {"zorv-media", "read_analytics", F::Exports, "h_read_analytics", I::Args, kNoFlag, false},
    {"zorv-media", "list_skills", F::AgentSurface, "h_list_skills", I::Args, kNoFlag, false},
    {"zorv-media", "get_skill", F::AgentSurface, "h_get_skill", I::Args, kNoFlag, false},
    {"zorv-media", "search_registry", F::AgentSurface, "h_search_registry", I::Args, kNoFlag, false},
    {"zorv-media", "get_registry_item", F::AgentSurface, "h_get_registry_item", I::Args, kNoFlag, false},
    {"zorv-media", "list_mcp_servers", F::AgentSurface, "h_list_mcp_servers", I::Args, kNoFlag, false},
    {"zorv-media", "list_plugins", F::AgentSurface, "h_list_plugins", I::Args, kNoFlag, false},
    {"zorv-media", "propose_capability", F::AgentSurface, "h_propose_capability", I::Args, kNoFlag, false},
    {"zorv-media", "install_skill", F::AgentSurface, "h_install_skill", I::Args, kNoFlag, false},
    {"zorv-media", "enable_skill", F::AgentSurface, "h_enable_skill", I::Args, kNoFlag, false},
    {"zorv-media", "inspo_list", F::MediaCatalogBrainCron, "h_inspo_list", I::Args, kNoFlag, false},
    {"zorv-media", "inspo_search", F::MediaCatalogBrainCron, "h_inspo_search", I::Args, kNoFlag, false},
    {"zorv-media", "inspo_get", F::MediaCatalogBrainCron, "h_inspo_get", I::Args, kNoFlag, false},
    {"zorv-media", "inspo_send_to_board", F::MediaCatalogBrainCron, "h_inspo_send_to_board", I::Args, kNoFlag, false},
    {"zorv-media", "explore_deal", F::MediaCatalogBrainCron, "h_explore_deal", I::ArgsGeneration, kNoFlag, false},
    {"zorv-media", "explore_search", F::MediaCatalogBrainCron, "h_explore_search", I::ArgsGeneration, kNoFlag, false},
    {"zorv-media", "explore_get", F::MediaCatalogBrainCron, "h_explore_get", I::ArgsGeneration, kNoFlag, false},
    {"zorv-media", "explore_send_to_board", F::MediaCatalogBrainCron, "h_explore_send_to_board", I::ArgsGeneration, kNoFlag, false},
    {"zorv-media", "list_clients", F::MediaCatalogBrainCron, "h_list_clients", I::Args, kNoFlag, false},
    {"zorv-media", "list_talents", F::MediaCatalogBrainCron, "h_list_talents", I::Args, kNoFlag, false},
    {"zorv-media", "search_brain", F::MediaCatalogBrainCron, "h_search_brain", I::Args, kNoFlag, false},
    {"zorv-media", "add_memory", F::MediaCatalogBrainCron, "h_add_memory", I::Args, kNoFlag, false},
    {"zorv-media", "set_fact", F::MediaCatalogBrainCron, "h_set_fact", I::Args, kNoFlag, false},
    // zorv-cron
    {"zorv-cron", "cron_create", F::MediaCatalogBrainCron, "h_cron_create", I::Args, kNoFlag, false},
    {"zorv-cron", "cron_list", F::MediaCatalogBrainCron, "h_cron_list", I::None, kNoFlag, false},
    {"zorv-cron", "cron_get", F::MediaCatalogBrainCron, "h_cron_get", I::Args, kNoFlag, false},
    {"zorv-cron", "cron_runs", F::MediaCatalogBrainCron, "h_cron_runs", I::Args, kNoFlag, false},
    {"zorv-cron", "cron_patch", F::MediaCatalogBrainCron, "h_cron_patch", I::Args, kNoFlag, false},
    {"zorv-cron", "cron_delete", F::MediaCatalogBrainCron, "h_cron_delete", I::Args, kNoFlag, false},
    {"zorv-cron", "cron_run_now", F::MediaCatalogBrainCron, "h_cron_run_now", I::Args, kNoFlag, false},
    {"zorv-cron", "watch_add", F::MediaCatalogBrainCron, "h_watch_add", I::Args, kNoFlag, false},
    {"zorv-cron", "watch_list", F::MediaCatalogBrainCron, "h_watch_list", I::None, kNoFlag, false},
    {"zorv-cron", "watch_remove", F::MediaCatalogBrainCron, "h_watch_remove", I::Args, kNoFlag, false},
    // zorv-fs
    {"zorv-fs", "fs_list", F::LocalMachine, "h_fs_list", I::Args, kNoFlag, true},
    {"zorv-fs", "fs_read", F::LocalMachine, "h_fs_read", I::Args, kNoFlag, true},
    {"zorv-fs", "fs_search", F::LocalMachine, "h_fs_search", I::Args, kNoFlag, true},
    {"zorv-fs", "fs_write", F::LocalMachine, "h_fs_write", I::Args, kNoFlag, true},
    // zorv-apps
    {"zorv-apps", "apps_list", F::LocalMachine, "apps_list", I::Args, kNoFlag, false},
    {"zorv-apps", "apps_reveal_in_finder", F::LocalMachine, "apps_reveal_in_finder", I::Args, kNoFlag, false},
    {"zorv-apps", "apps_open_in", F::LocalMachine, "apps_open_in", I::Args, kNoFlag, false},
    {"zorv-apps", "apps_run_shortcut", F::LocalMachine, "h_apps_run_shortcut", I::ArgsGeneration, kNoFlag, false},
}};

struct HandlerSlots {
  std::mutex mu;
  std::array<std::shared_ptr<const HandlerFamilyTable>, kHandlerFamilies> tables;
};

HandlerSlots& handler_slots() {
  static HandlerSlots slots;
  return slots;
}

std::shared_ptr<const HandlerFamilyTable> family_table(HandlerFamily family) {
  HandlerSlots& slots = handler_slots();
  std::lock_guard lk(slots.mu);
  return slots.tables[static_cast<std::size_t>(family)];
}

// A blocking call on the event loop would stall every command behind it.
void check_off_event_loop(std::string_view server, std::string_view tool) {
#ifdef ZORV_FAIL_POINTS
  if (runtime::on_event_loop_thread()) {
    std::fprintf(stderr, "built-in tool %.*s/%.*s dispatched on the event loop\n",
                 static_cast<int>(server.size()), server.data(), static_cast<int>(tool.size()),
                 tool.data());
    std::abort();
  }
#endif
}

bool names_tool(const std::vector<mcp_client::McpTool>& catalog, std::string_view tool) {
  for (const auto& entry : catalog) {
    if (entry.name == tool) return true;
  }
  return false;
}

// The catalog check of a call: whether the server's catalog lists the tool. A registry that
// cannot be built throws.
bool catalog_lists(std::string_view server, std::string_view tool) {
  if (server == "zorv-canvas" && (tool == "run_local_shell" || tool == "dispatch_coding_agent"))
    return true;
  if (server == "zorv-apps") return names_tool(dazazoz10a_apps_catalog(), tool);
  if (server == "zorv-fs") return names_tool(first_party_fs::tool_catalog(), tool);
  for (const RegistryArtifact& artifact : artifacts()) {
    if (artifact.kind == "mcp-tool" && artifact.server == server && artifact.title == tool)
      return true;
  }
  return false;
}

std::string quoted_tool(std::string_view server, std::string_view tool) {
  return "\"" + std::string(tool) + "\" (" + std::string(server) + ")";
}

std::string internal_failure_text(std::string_view server, std::string_view tool) {
  return quoted_tool(server, tool) +
         " failed with an internal error before it could report a result. What it had already "
         "changed was not undone; check before trying again.";
}

// The message of a handler's AppError as the model sees it: the own text of configuration and
// rejected-request errors, the display text of every other kind.
std::string handler_error_text(const AppError& error) {
  if (const auto* config = error.get<app_error::Config>()) return config->text;
  if (const auto* client = error.get<app_error::Client>()) return client->text;
  return error.message();
}

using HandlerOutcome = std::expected<Json, AppError>;

// Runs the handler; every exception becomes an error outcome. `internal` is set when the failure
// was not an AppError.
HandlerOutcome run_handler(const ToolHandler& handler, const HandlerInput& input, bool& internal) {
  try {
    return handler(input);
  } catch (const AppError& e) {
    return std::unexpected(e);
  } catch (const Cancelled& e) {
    // Whoever waited for the call has stopped waiting and answered for it already.
    return std::unexpected(AppError::config(quoted_tool(input.server, input.tool) +
                                            " stopped before it finished (" + e.what() + ")."));
  } catch (const std::exception& e) {
    log::logger("zorv_lib::first_party_mcp")
        ->error("built-in tool {}/{} threw: {}", input.server, input.tool, e.what());
  } catch (...) {
    log::logger("zorv_lib::first_party_mcp")
        ->error("built-in tool {}/{} threw a non-standard exception", input.server, input.tool);
  }
  internal = true;
  return std::unexpected(AppError::config(internal_failure_text(input.server, input.tool)));
}

}  // namespace

const HandlerRoute* handler_route(std::string_view server, std::string_view tool) {
  for (const HandlerRoute& route : kHandlerRoutes) {
    if (route.server == server && route.tool == tool) return &route;
  }
  return nullptr;
}

void install_handler_family(HandlerFamily family, HandlerFamilyTable handlers) {
  auto table = handlers.empty() ? nullptr
                                : std::make_shared<const HandlerFamilyTable>(std::move(handlers));
  HandlerSlots& slots = handler_slots();
  std::lock_guard lk(slots.mu);
  slots.tables[static_cast<std::size_t>(family)] = std::move(table);
}

void reset_handler_families() {
  HandlerSlots& slots = handler_slots();
  std::lock_guard lk(slots.mu);
  for (auto& table : slots.tables) table.reset();
}

std::string handler_not_installed_text(std::string_view server, std::string_view tool) {
  return quoted_tool(server, tool) +
         ": the tool's handler is not installed in this process. Nothing was executed or changed.";
}

std::vector<std::string> tools_without_handler() {
  std::vector<std::string> missing;
  for (const HandlerRoute& route : kHandlerRoutes) {
    const auto family = family_table(route.family);
    bool served = false;
    if (family) {
      const auto it = family->find(std::string(route.handler));
      served = it != family->end() && it->second;
    }
    if (!served) missing.push_back(std::string(route.server) + "/" + std::string(route.tool));
  }
  return missing;
}

std::expected<Json, AppError> call_tool_at_with_design_context(
    std::string_view server, std::string_view tool, Json arguments,
    std::uint64_t expected_generation,
    std::optional<orchestrator::DesignModelContext> design_context, const CancelToken& cancel) {
  if (!is_builtin(server)) return std::unexpected(not_builtin_error(server));
  check_off_event_loop(server, tool);

  try {
    if (!catalog_lists(server, tool)) {
      return err_result("unknown_tool", "The " + std::string(server) + " server has no tool \"" +
                                            std::string(tool) +
                                            "\". Call tools/list (or the server's tool browser) "
                                            "for its surface.");
    }
  } catch (const AppError& e) {
    return err_result("tool_error", handler_error_text(e));
  }

  auto write = account_boundary::begin_write(expected_generation);
  if (write) (void)usage::record_mcp_call(server, tool);
  const std::optional<ToolScope> scope = tool_scope(server, tool);
  if (write && (!scope || *scope >= ToolScope::LongRunning)) write->release();
  if (!write) {
    return err_result(
        "account_changed",
        quoted_tool(server, tool) +
            " writes into the signed-in account's files, and the account changed while this turn "
            "was in flight. Nothing was written, queued or synced. Start the request again under "
            "the current account.");
  }

  if (arguments.is_null()) arguments = Json::object();

  const HandlerRoute* route = handler_route(server, tool);
  if (!route) return not_wired_result(server, tool);

  HandlerInput input;
  input.server = server;
  input.tool = tool;
  input.flag = route->flag;
  input.cancel = cancel;
  input.worker_region = moodboard_templates::current_worker_region();
  if (route->inputs != HandlerInputs::None) input.arguments = &arguments;
  if (route->inputs == HandlerInputs::ArgsGeneration ||
      route->inputs == HandlerInputs::ArgsGenerationDesign) {
    input.expected_generation = expected_generation;
  }
  if (route->inputs == HandlerInputs::ArgsGenerationDesign) input.design_context = &design_context;

  const auto family = family_table(route->family);
  const ToolHandler* handler = nullptr;
  if (family) {
    const auto it = family->find(std::string(route->handler));
    if (it != family->end() && it->second) handler = &it->second;
  }

  HandlerOutcome outcome =
      std::unexpected(AppError::config(handler_not_installed_text(server, tool)));
  bool internal = false;
  if (handler) outcome = run_handler(*handler, input, internal);
  write->release();

  if (outcome && route->finished_result && !internal) return std::move(*outcome);
  if (outcome) return ok_result(std::move(*outcome));
  return err_result("tool_error", handler_error_text(outcome.error()));
}

}  // namespace zorv::first_party_mcp
