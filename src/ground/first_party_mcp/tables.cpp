/*
 * Records for each server and tool whether a call reads, changes something or runs long, and
 * answers lookups from that one table. tool_scope finds the row of a pair, is_nonmutating_tool
 * turns it into a yes or no, and implemented_tools lists the tools of one server. Whether a server
 * is built in is decided by a separate table, BUILTIN_SERVERS, so the two have to be kept in step
 * by hand. The lookups are plain scans that compare names exactly, and they change nothing.
 */
#include "first_party_mcp/tables.hpp"

#include <algorithm>

namespace zorv::first_party_mcp {

namespace {
// Short names for the scope column, private to this file. A row marked R makes is_nonmutating_tool
// answer true with no further test.
constexpr ToolScope R = ToolScope::ReadOnly;
// A row marked M makes is_nonmutating_tool answer false, whatever the tool's name suggests.
constexpr ToolScope M = ToolScope::Mutating;
// L tells only that a call can take long, not whether it changes anything, so is_nonmutating_tool
// settles these rows by name.
constexpr ToolScope L = ToolScope::LongRunning;
}  // namespace

// The key is server and tool together, because tool names repeat: get_screenshot and execute each
// stand under two servers. The first matching row wins, so a second row for the same pair would
// never decide a scope but would be listed twice by implemented_tools. The verb in a name does not
// settle the scope: record_agent_read is M, while finish_working_on_nodes and propose_capability
// are R. kToolScopeRows has to change with the rows: too many do not compile, while too few may
// compile with default-filled rows at the end.
const std::array<ToolScopeRow, kToolScopeRows> TOOL_SCOPES = {{
    // zorv-design
    {"zorv-design", "list_files", R},
    {"zorv-design", "open_file", M},
    {"zorv-design", "get_basic_info", R},
    {"zorv-design", "get_selection", R},
    {"zorv-design", "get_node_info", R},
    {"zorv-design", "get_children", R},
    {"zorv-design", "get_tree_summary", R},
    {"zorv-design", "find_nodes", R},
    {"zorv-design", "list_comment_threads", R},
    {"zorv-design", "get_comment_thread", R},
    {"zorv-design", "list_comment_thread_authors", R},
    {"zorv-design", "list_looks", R},
    {"zorv-design", "get_look", R},
    {"zorv-design", "get_shotlist", R},
    {"zorv-design", "list_planned_posts", R},
    {"zorv-design", "list_carousels", R},
    {"zorv-design", "list_carousel_templates", R},
    {"zorv-design", "get_carousel_template", R},
    {"zorv-design", "get_carousel", R},
    {"zorv-design", "create_file", M},
    {"zorv-design", "set_comment_thread_status", M},
    {"zorv-design", "delete_nodes", M},
    {"zorv-design", "set_text_content", M},
    {"zorv-design", "rename_nodes", M},
    {"zorv-design", "move_nodes", M},
    {"zorv-design", "duplicate_nodes", M},
    {"zorv-design", "finish_working_on_nodes", R},
    {"zorv-design", "record_agent_read", M},
    {"zorv-design", "record_agent_write", M},
    {"zorv-design", "get_guide", R},
    {"zorv-design", "get_jsx", R},
    {"zorv-design", "get_computed_styles", R},
    {"zorv-design", "update_styles", M},
    {"zorv-design", "wait_for_comment_threads", R},
    {"zorv-design", "get_fill_image", R},
    {"zorv-design", "get_screenshot", R},
    {"zorv-design", "export", M},
    {"zorv-design", "export_combined_pdf", M},
    {"zorv-design", "export_media_plan", M},
    {"zorv-design", "export_deck", M},
    {"zorv-design", "reveal_export", M},
    {"zorv-design", "export_brand_book", M},
    {"zorv-design", "export_estimate", M},
    {"zorv-design", "write_html", M},
    {"zorv-design", "mcp__write_html", M},
    {"zorv-design", "export_edl", M},
    {"zorv-design", "render_cut", M},
    {"zorv-design", "create_look", L},
    {"zorv-design", "update_look", M},
    {"zorv-design", "render_look", L},
    {"zorv-design", "delete_look", M},
    {"zorv-design", "add_shots", M},
    {"zorv-design", "update_shot", M},
    {"zorv-design", "move_shot", M},
    {"zorv-design", "set_call_sheet", M},
    {"zorv-design", "create_planned_post", M},
    {"zorv-design", "update_planned_post", M},
    {"zorv-design", "set_planned_status", M},
    {"zorv-design", "export_captions", M},
    {"zorv-design", "create_carousel", M},
    {"zorv-design", "add_carousel_slides", M},
    {"zorv-design", "reorder_carousel_slides", M},
    {"zorv-design", "place_carousel_on_board", M},
    {"zorv-design", "render_carousel_slides", M},
    {"zorv-design", "render_carousel_template", M},
    {"zorv-design", "extract_carousel_template_image", M},
    {"zorv-design", "remove_image_background", M},
    {"zorv-design", "import_carousel_font", M},
    {"zorv-design", "export_carousel", M},
    {"zorv-design", "update_carousel_slide", M},
    {"zorv-design", "create_board_carousel", M},
    {"zorv-design", "create_page", M},
    {"zorv-design", "create_artboard", M},
    {"zorv-design", "get_font_family_info", R},
    {"zorv-design", "get_tokens", R},
    {"zorv-design", "create_tokens", M},
    {"zorv-design", "set_tokens", M},
    {"zorv-design", "pending_approvals", R},
    // zorv-canvas
    {"zorv-canvas", "get_editor_state", R},
    {"zorv-canvas", "get_guidelines", R},
    {"zorv-canvas", "batch_get", R},
    {"zorv-canvas", "snapshot_layout", R},
    {"zorv-canvas", "export_nodes", M},
    {"zorv-canvas", "export_html", M},
    {"zorv-canvas", "get_screenshot", R},
    {"zorv-canvas", "add_note", M},
    {"zorv-canvas", "create_board_node", M},
    {"zorv-canvas", "update_board_node", M},
    {"zorv-canvas", "add_board_edge", M},
    {"zorv-canvas", "delete_board_edge", M},
    {"zorv-canvas", "run_board_node", L},
    {"zorv-canvas", "cancel_board_render", M},
    {"zorv-canvas", "save_workflow_template", M},
    {"zorv-canvas", "list_workflow_runs", R},
    {"zorv-canvas", "batch_design", M},
    {"zorv-canvas", "organize_board", M},
    {"zorv-canvas", "execute", M},
    {"zorv-canvas", "get_variables", R},
    {"zorv-canvas", "spawn_agents", M},
    {"zorv-canvas", "dispatch_coding_agent", L},
    {"zorv-canvas", "run_local_shell", L},
    // zorv-media
    {"zorv-media", "list_workspaces", R},
    {"zorv-media", "search_techniques", R},
    {"zorv-media", "list_models", R},
    {"zorv-media", "submit_feedback", L},
    {"zorv-media", "list_assets", R},
    {"zorv-media", "generate", L},
    {"zorv-media", "upload_asset", L},
    {"zorv-media", "tag_assets", M},
    {"zorv-media", "untag_assets", M},
    {"zorv-media", "update_asset", M},
    {"zorv-media", "execute", M},
    {"zorv-media", "search_docs", R},
    {"zorv-media", "run_technique", L},
    {"zorv-media", "export_analytics", M},
    {"zorv-media", "read_analytics", R},
    {"zorv-media", "list_skills", R},
    {"zorv-media", "get_skill", R},
    {"zorv-media", "search_registry", R},
    {"zorv-media", "get_registry_item", R},
    {"zorv-media", "list_mcp_servers", R},
    {"zorv-media", "list_plugins", R},
    {"zorv-media", "propose_capability", R},
    {"zorv-media", "install_skill", M},
    {"zorv-media", "enable_skill", M},
    {"zorv-media", "inspo_list", R},
    {"zorv-media", "inspo_search", R},
    {"zorv-media", "inspo_get", R},
    {"zorv-media", "inspo_send_to_board", M},
    {"zorv-media", "explore_deal", L},
    {"zorv-media", "explore_search", L},
    {"zorv-media", "explore_get", L},
    {"zorv-media", "explore_send_to_board", L},
    {"zorv-media", "list_clients", R},
    {"zorv-media", "list_talents", R},
    {"zorv-media", "search_brain", R},
    {"zorv-media", "add_memory", M},
    {"zorv-media", "set_fact", M},
    // zorv-cron
    {"zorv-cron", "cron_create", M},
    {"zorv-cron", "cron_list", R},
    {"zorv-cron", "cron_get", R},
    {"zorv-cron", "cron_runs", R},
    {"zorv-cron", "cron_patch", M},
    {"zorv-cron", "cron_delete", M},
    {"zorv-cron", "cron_run_now", M},
    {"zorv-cron", "watch_add", M},
    {"zorv-cron", "watch_list", R},
    {"zorv-cron", "watch_remove", M},
    // zorv-fs
    {"zorv-fs", "fs_list", R},
    {"zorv-fs", "fs_read", R},
    {"zorv-fs", "fs_search", R},
    {"zorv-fs", "fs_write", M},
    // zorv-apps
    {"zorv-apps", "apps_list", R},
    {"zorv-apps", "apps_reveal_in_finder", M},
    {"zorv-apps", "apps_open_in", M},
    {"zorv-apps", "apps_run_shortcut", L},
}};

// Built on builtin_server so that the yes or no and the lookup cannot disagree.
bool is_builtin(std::string_view server_id) { return builtin_server(server_id) != nullptr; }

// Gives a pointer to the entry in BUILTIN_SERVERS itself, which the caller does not own, or null
// for an id that is not there. Callers have to test for null before using it.
const BuiltinServer* builtin_server(std::string_view server_id) {
  for (const BuiltinServer& server : BUILTIN_SERVERS) {
    // The id has to match in full and in case: "zorv-fs" does not find an entry named "zorv-FS" or
    // "zorv".
    if (server.id == server_id) return &server;
  }
  return nullptr;
}

// An empty answer means that the table has no such pair, which is different from every scope. Both
// names must match in one row: "zorv-fs" with "fs_write" gives Mutating, while "zorv-media" with
// "fs_write" gives nothing, although each name occurs in the table.
std::optional<ToolScope> tool_scope(std::string_view server_id, std::string_view tool) {
  for (const ToolScopeRow& row : TOOL_SCOPES) {
    if (row.server == server_id && row.tool == tool) return row.scope;
  }
  return std::nullopt;
}

// True only for a tool known to change nothing. cron_list of "zorv-cron" is true through its R
// row, fs_write of "zorv-fs" is false through its M row, and of the L rows explore_get is true
// while explore_send_to_board is false.
bool is_nonmutating_tool(std::string_view server_id, std::string_view tool) {
  const std::optional<ToolScope> scope = tool_scope(server_id, tool);
  // A pair without a row counts as one that may change something, so a tool added elsewhere but
  // forgotten in the table gets the stricter answer.
  if (!scope) return false;
  switch (*scope) {
    case ToolScope::ReadOnly:
      return true;
    case ToolScope::Mutating:
      return false;
    // A long-running tool is taken to change something unless it is named here, as generate and
    // run_technique show. A new long-running read therefore needs its row and its name here, and
    // renaming one of these three in the table alone would turn its answer to false. The server is
    // compared too, so a tool of the same name elsewhere gains nothing.
    case ToolScope::LongRunning:
      // The Explore catalog reads run long (a hosted service) but change nothing.
      return server_id == "zorv-media" &&
             (tool == "explore_get" || tool == "explore_deal" || tool == "explore_search");
  }
  // Reached only if the scope holds a value outside the three cases; the answer is then the
  // stricter one.
  return false;
}

// The names come in table order, as views of the rows' own text. An unknown server and a server
// without rows both give an empty list, so this cannot tell whether a server exists; is_builtin
// answers that.
std::vector<std::string_view> implemented_tools(std::string_view server_id) {
  std::vector<std::string_view> names;
  // Goes through the whole table without stopping at the end of a group, so a row placed away from
  // its server's other rows is still found.
  for (const ToolScopeRow& row : TOOL_SCOPES) {
    if (row.server == server_id) names.push_back(row.tool);
  }
  return names;
}

}  // namespace zorv::first_party_mcp
