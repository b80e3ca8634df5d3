/*
 * Turns the hand-written rows of kRows into lookup tables at compile time and answers queries on
 * them at run time. parse_rows checks each row and splits its parameter text; the results are
 * packed into kParams and kTable, and kByName with kRunStart index the names by length.
 * find_command bisects that index, command_index gives a command's place in the table, and the
 * text functions print signatures or suggest near names. The tables are constants, so reading them
 * needs no start-up call and no lock. A malformed row, a repeated name or a stale count stops the
 * build.
 */
#include "app/command_table.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace zorv::app {

namespace {

// One-letter aliases keep the rows short. An Immediate command runs on the event loop unless
// kOffLoop names it, so its handler must not wait for long; a Task command runs on the worker pool
// and may block. Changing a row from one to the other also changes the number asserted below the
// tables.
constexpr Mode I = Mode::Immediate;
constexpr Mode T = Mode::Task;

// One command per row: name, mode, serving area (its folder under src/), parameters in handler
// order.
// A parameter is "key:type" with "?" after the type when it is optional; types are text, bool,
// u16, u32, u64, usize, i64, f64, bytes, texts, json, record:Name, enum:Name and list:Name
// (list:json for a list of raw values). "@app", "@orchestrator" and "@memory" stand for the
// application handle and the managed Orchestrator and MemoryEngine.
struct Row {
  // The name is the lookup key and must match byte for byte. parse_rows accepts lower-case ASCII
  // letters, digits and underscores, within the length limits that find_command relies on.
  std::string_view name;
  Mode mode;
  std::string_view area;
  // An empty text means a command without parameters. Tokens are parted by exactly one blank, and
  // their order is the order in which the handler counts its arguments, so swapping two tokens
  // means changing the handler as well.
  std::string_view params;
};

// Long parameter texts are adjacent literals that the compiler joins, so each piece but the last
// must end with its blank. Losing the one after "title:text" gives a type "textorgId:text", which
// stops the build. After a record, enum or list type it does not: parse_param takes the rest of
// the token as the type name, so the next parameter would vanish into it. The order of rows
// decides command_index, and a row added in the middle shifts the index of every later command.
constexpr Row kRows[] = {
    // workspace: settings persistence, paths, chat images and thumbnails, scopes, home digests
    {"create_workspace", I, "workspace", "name:text description:text"},
    {"delete_workspace", I, "workspace", "id:text"},
    {"list_workspaces", I, "workspace", ""},
    {"scope_reset_cmd", I, "workspace", "scopeId:text"},
    {"scope_update_cmd", I, "workspace", "scope:record:Scope"},
    {"update_brief", I, "workspace", "workspaceId:text content:text"},
    {"read_image_base64", T, "workspace", "path:text"},
    {"export_settings_cmd", I, "workspace", "@app"},
    {"get_settings", I, "workspace", ""},
    {"reset_settings_cmd", I, "workspace", "expectedAccountGeneration:u64"},
    {"import_settings_cmd", T, "workspace", "@app expectedAccountGeneration:u64"},
    {"save_settings", T, "workspace", "settings:record:Settings expectedAccountGeneration:u64"},
    {"get_chat_images_dir_cmd", I, "workspace", "contextId:text"},
    {"scope_tool_names_cmd", I, "workspace", ""},
    {"scopes_list_cmd", I, "workspace", ""},
    {"save_user_avatar_cmd", I, "workspace", "fileName:text data:bytes "
                                             "expectedAccountGeneration:u64"},
    {"attach_file_from_path_cmd", T, "workspace", "workspaceId:text path:text"},
    {"get_thumbnail_cmd", T, "workspace", "path:text size:u32?"},
    {"import_image_path", T, "workspace", "workspaceId:text path:text"},
    {"read_image_data_url", T, "workspace", "path:text"},
    {"save_image", T, "workspace", "workspaceId:text fileName:text data:bytes"},
    {"save_image_from_path_cmd", T, "workspace", "workspaceId:text path:text"},
    {"save_media_from_path_cmd", T, "workspace", "workspaceId:text path:text"},

    // registry: the project store with assets, trash, tags, comments, clients and talent
    {"create_org", I, "registry", "name:text"},
    {"delete_org", I, "registry", "id:text"},
    {"list_orgs", I, "registry", ""},
    {"list_projects", I, "registry", "orgId:text?"},
    {"rename_org", I, "registry", "id:text name:text"},
    {"clear_org_picture_cmd", I, "registry", "orgId:text"},
    {"create_client", I, "registry", "name:text monogram:text color:text orgId:text?"},
    {"create_project", I, "registry", "title:text orgId:text?"},
    {"create_talent_cmd", I, "registry", "name:text monogram:text color:text talentTypes:texts "
                                         "orgId:text?"},
    {"delete_project_cmd", I, "registry", "id:text expectedAccountGeneration:u64 "
                                          "expectedOrgId:text?"},
    {"get_org_picture_cmd", I, "registry", "orgId:text"},
    {"get_project_dir_cmd", I, "registry", "projectId:text"},
    {"join_org_cmd", I, "registry", "id:text name:text"},
    {"link_talent_to_project_cmd", I, "registry", "projectId:text talentId:text "
                                                  "expectedAccountGeneration:u64 "
                                                  "expectedOrgId:text"},
    {"list_trash_cmd", I, "registry", "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"purge_project_cmd", I, "registry", "id:text expectedAccountGeneration:u64 "
                                         "expectedOrgId:text?"},
    {"restore_project_cmd", I, "registry", "id:text expectedAccountGeneration:u64 "
                                           "expectedOrgId:text?"},
    {"set_client_picture_cmd", I, "registry", "clientId:text fileName:text data:bytes"},
    {"set_org_avatar_cmd", I, "registry", "id:text shape:text palette:text"},
    {"set_project_cover", I, "registry", "id:text fileName:text data:bytes"},
    {"unlink_client_from_project_cmd", I, "registry", "projectId:text "
                                                      "expectedAccountGeneration:u64 "
                                                      "expectedOrgId:text"},
    {"unlink_talent_from_project_cmd", I, "registry", "projectId:text talentId:text "
                                                      "expectedAccountGeneration:u64 "
                                                      "expectedOrgId:text"},
    {"update_client_color_cmd", I, "registry", "clientId:text color:text "
                                               "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"update_client_monogram_cmd", I, "registry", "clientId:text monogram:text "
                                                  "expectedAccountGeneration:u64 "
                                                  "expectedOrgId:text"},
    {"update_client_name_cmd", I, "registry", "clientId:text name:text "
                                              "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"update_project", I, "registry", "id:text patch:json expectedAccountGeneration:u64 "
                                      "expectedOrgId:text?"},
    {"update_talent_booking_cmd", I, "registry", "talentId:text "
                                                 "availability:list:AvailabilityWindow? "
                                                 "holds:list:TalentHold? rateNote:text? "
                                                 "expectedAccountGeneration:u64 "
                                                 "expectedOrgId:text"},
    {"update_talent_color_cmd", I, "registry", "talentId:text color:text "
                                               "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"update_talent_monogram_cmd", I, "registry", "talentId:text monogram:text "
                                                  "expectedAccountGeneration:u64 "
                                                  "expectedOrgId:text"},
    {"update_talent_name_cmd", I, "registry", "talentId:text name:text "
                                              "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"delete_client_cmd", T, "registry", "id:text expectedAccountGeneration:u64 "
                                         "expectedOrgId:text"},
    {"delete_talent_cmd", T, "registry", "talentId:text expectedAccountGeneration:u64 "
                                         "expectedOrgId:text"},
    {"get_client_detail", T, "registry", "id:text"},
    {"get_talent_detail_cmd", T, "registry", "talentId:text"},
    {"link_client_to_project_cmd", T, "registry", "@memory projectId:text clientId:text "
                                                  "expectedAccountGeneration:u64 "
                                                  "expectedOrgId:text"},
    {"list_talents_cmd", T, "registry", "orgId:text?"},
    {"set_org_picture_cmd", T, "registry", "orgId:text fileName:text data:bytes"},
    {"comments_add_cmd", I, "registry", "projectId:text targetType:text targetId:text text:text "
                                        "pinX:f64? pinY:f64? annotation:text? parentId:text? "
                                        "atTimeS:f64?"},
    {"comments_delete_cmd", I, "registry", "projectId:text id:text"},
    {"comments_update_cmd", I, "registry", "projectId:text id:text text:text? resolved:bool?"},
    {"delete_project_asset_cmd", I, "registry", "projectId:text filename:text "
                                                "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"list_project_assets_cmd", I, "registry", "projectId:text"},
    {"rename_asset_cmd", I, "registry", "projectId:text filename:text newName:text"},
    {"rename_board_photo_cmd", I, "registry", "projectId:text itemId:text newName:text"},
    {"set_asset_rating_cmd", I, "registry", "projectId:text filename:text rating:i64?"},
    {"user_tags_assign_cmd", I, "registry", "projectId:text filenames:texts tagId:text add:bool "
                                            "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"user_tags_create_assign_batch_cmd", I, "registry", "projectId:text filename:text "
                                                         "names:texts "
                                                         "expectedAccountGeneration:u64 "
                                                         "expectedOrgId:text?"},
    {"user_tags_create_cmd", I, "registry", "projectId:text name:text color:text category:text"},
    {"user_tags_delete_cmd", I, "registry", "projectId:text id:text"},
    {"user_tags_load_cmd", I, "registry", "projectId:text"},
    {"user_tags_unassign_batch_cmd", I, "registry", "projectId:text filename:text tagIds:texts "
                                                    "expectedAssignmentRevision:u64 "
                                                    "expectedAccountGeneration:u64 "
                                                    "expectedOrgId:text?"},
    {"user_tags_update_cmd", I, "registry", "projectId:text id:text name:text color:text"},
    {"auto_tag_asset_cmd", T, "registry", "@orchestrator projectId:text filename:text"},
    {"comments_list_cmd", T, "registry", "projectId:text"},
    {"import_asset_version_cmd", T, "registry", "projectId:text groupRef:text path:text"},
    {"set_asset_meta_cmd", T, "registry", "projectId:text filename:text tags:texts colors:texts "
                                          "description:text"},
    {"list_clients", T, "registry", "orgId:text?"},
    {"export_assets_cmd", I, "registry", "projectId:text filenames:texts destDir:text"},
    {"get_media_policy_cmd", I, "registry", "projectId:text"},
    {"set_media_policy_cmd", I, "registry", "projectId:text keepLocal:bool"},

    // planner: planned posts
    {"delete_planned_cmd", T, "planner", "orgId:text id:text projectId:text? clientId:text? "
                                         "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"delete_planned_if_fingerprint_cmd", T, "planner", "orgId:text projectId:text id:text "
                                                        "expectedFingerprint:text "
                                                        "expectedAccountGeneration:u64 "
                                                        "expectedOrgId:text?"},
    {"list_planned_cmd", T, "planner", "orgId:text projectId:text? clientId:text?"},
    {"upsert_planned_cmd", T, "planner", "orgId:text post:record:PlannedPost projectId:text? "
                                         "clientId:text?"},

    // usage: ledgers, cost queries, activity log, scope telemetry
    {"builtin_mcp_call_counts_cmd", I, "usage", ""},
    {"clear_cache", I, "usage", ""},
    {"get_cache_info", I, "usage", ""},
    {"list_activity_cmd", I, "usage", "orgId:text limit:usize?"},
    {"project_render_spend_cmd", I, "usage", "projectId:text"},
    {"export_activity_cmd", T, "usage", "@app orgId:text format:text workspaceName:text"},
    {"fetch_pricing_cmd", T, "usage", "@orchestrator"},
    {"get_org_usage_cmd", T, "usage", "@orchestrator orgId:text"},
    {"get_session_cost_cmd", T, "usage", "@orchestrator projectId:text?"},
    {"get_telemetry", T, "usage", "workspaceId:text"},
    {"get_usage_stats_cmd", T, "usage", "@orchestrator days:u32"},
    {"turn_usage_totals_cmd", T, "usage", "@orchestrator"},

    // account: secret store and keychain layer, provider keys, OAuth sign-in
    {"account_generation_cmd", I, "account", ""},
    {"adopt_provider_key_cmd", I, "account", "candidateId:text provider:text "
                                             "expectedAccountGeneration:u64"},
    {"brave_search_key_status_cmd", I, "account", ""},
    {"delete_pi_provider_key_cmd", I, "account", "provider:text expectedAccountGeneration:u64"},
    {"delete_secret_cmd", I, "account", "account:text expectedAccountGeneration:u64"},
    {"get_api_key_status", I, "account", ""},
    {"get_current_user_cmd", I, "account", ""},
    {"get_secret_cmd", I, "account", "account:text"},
    {"google_oauth_delete_tokens_cmd", I, "account", "integration:text "
                                                     "expectedAccountGeneration:u64"},
    {"google_oauth_store_tokens_cmd", I, "account", "integration:text tokenBundle:text "
                                                    "expectedAccountGeneration:u64"},
    {"pi_provider_key_slots_cmd", I, "account", ""},
    {"provider_key_status_cmd", I, "account", "provider:text org:text?"},
    {"reset_local_account_data_cmd", I, "account", "owner:text?"},
    {"scan_provider_keys_cmd", I, "account", "provider:text? expectedAccountGeneration:u64"},
    {"set_brave_search_key_cmd", I, "account", "value:text expectedAccountGeneration:u64"},
    {"set_pi_provider_key_cmd", I, "account", "provider:text value:text "
                                              "expectedAccountGeneration:u64"},
    {"set_provider_key_cmd", I, "account", "provider:text value:text org:text? "
                                           "expectedAccountGeneration:u64 workspaceCleanup:bool?"},
    {"set_secret_cmd", I, "account", "account:text value:text expectedAccountGeneration:u64"},
    {"sign_out_local_cmd", I, "account", ""},
    {"google_oauth_userinfo_cmd", T, "account", "integration:text expectedAccountGeneration:u64"},
    {"oauth_begin_cmd", T, "account", "port:u16? timeoutSecs:u64?"},
    {"oauth_capture_code_cmd", T, "account", "attemptKey:text timeoutSecs:u64?"},
    {"openrouter_connect_begin_cmd", T, "account", "timeoutSecs:u64? org:text? "
                                                   "expectedAccountGeneration:u64"},
    {"openrouter_connect_finish_cmd", T, "account", "timeoutSecs:u64?"},
    {"switch_active_org_cmd", T, "account", "orgId:text? expectedAccountGeneration:u64"},
    {"test_api_key", T, "account", "@orchestrator apiKey:text"},
    {"test_provider_key_cmd", T, "account", "provider:text key:text org:text? "
                                            "expectedAccountGeneration:u64 originOrg:text?"},
    {"zorv_server_request_cmd", T, "account", "method:text path:text body:text? bearer:text? "
                                              "clientVersion:text? clientPlatform:text? "
                                              "shareIntent:text?"},

    // frameio: the Frame.io connection and downloads into a project
    {"frameio_disconnect_cmd", I, "frameio", "expectedAccountGeneration:u64"},
    {"frameio_api_cmd", T, "frameio", "path:text expectedAccountGeneration:u64"},
    {"frameio_complete_oauth_cmd", T, "frameio", "clientId:text code:text codeVerifier:text "
                                                 "redirectUri:text expectedAccountGeneration:u64"},
    {"frameio_connection_status_cmd", I, "frameio", "expectedAccountGeneration:u64"},
    {"frameio_download_cmd", T, "frameio", "projectId:text url:text fileName:text "
                                           "expectedAccountGeneration:u64"},

    // llm: model providers, request payloads, event streams
    {"get_models", I, "llm", ""},

    // backends: the render back ends' key slots, the coding-agent catalogue
    {"render_secret_status_cmd", I, "backends", "name:text"},
    {"set_render_secret_cmd", I, "backends", "name:text value:text expectedAccountGeneration:u64"},
    {"backend_cancel_cmd", I, "backends", "runId:text"},
    {"backend_run_cmd", T, "backends", "backendId:text prompt:text "
                                       "options:record:BackendRunOptions? "
                                       "expectedAccountGeneration:u64"},
    {"backend_status_cmd", T, "backends", "backendId:text"},
    {"backends_list_cmd", T, "backends", ""},

    // sync: the sync configuration
    {"sync_paused_workspaces_cmd", I, "sync", ""},
    {"sync_now_cmd", T, "sync", "@app orgId:text? fullPull:bool?"},
    {"sync_resume_workspace_cmd", T, "sync", "@app workspaceId:text"},
    {"test_sync_cmd", T, "sync", "url:text token:text"},

    // actions: the action execution journal
    {"action_execution_acknowledge_cmd", I, "actions", "projectId:text executionKeys:texts "
                                                       "expectedAccountGeneration:u64 "
                                                       "expectedOrgId:text?"},
    {"action_execution_begin_cmd", I, "actions", "projectId:text executionKey:text action:text "
                                                 "actionDigest:text expectedAccountGeneration:u64 "
                                                 "expectedOrgId:text?"},
    {"action_execution_settle_cmd", I, "actions", "projectId:text executionKey:text "
                                                  "outcome:record:ActionExecutionOutcome "
                                                  "expectedAccountGeneration:u64 "
                                                  "expectedOrgId:text?"},
    {"chat_action_scope_cmd", I, "actions", "projectId:text sourceMessageId:text? threadId:text "
                                            "action:text server:text? "
                                            "expectedAccountGeneration:u64 expectedOrgId:text?"},

    // chat_sync: the chat thread store
    {"append_system_message_cmd", I, "chat_sync", "projectId:text text:text "
                                                  "expectedAccountGeneration:u64? "
                                                  "expectedOrgId:text?"},
    {"chat_keep_split_thread_cmd", I, "chat_sync", "contextId:text threadId:text"},
    {"chat_merge_split_thread_cmd", I, "chat_sync", "contextId:text threadId:text"},
    {"chat_post_detached_terminal_cmd", I, "chat_sync", "post:record:ChatPost orgId:text "
                                                        "expectedAccountGeneration:u64 "
                                                        "expectedUserId:text? "
                                                        "hasDeliveryEvidence:bool"},
    {"chat_thread_archive_cmd", I, "chat_sync", "contextId:text threadId:text archived:bool "
                                                "expectedAccountGeneration:u64? "
                                                "expectedOrgId:text?"},
    {"chat_thread_create_cmd", I, "chat_sync", "contextId:text title:text "
                                               "expectedAccountGeneration:u64? "
                                               "expectedOrgId:text?"},
    {"chat_thread_list_cmd", I, "chat_sync", "contextId:text expectedAccountGeneration:u64? "
                                             "expectedOrgId:text?"},
    {"chat_thread_rename_cmd", I, "chat_sync", "contextId:text threadId:text title:text "
                                               "expectedAccountGeneration:u64? "
                                               "expectedOrgId:text?"},
    {"chat_thread_set_agent_cmd", I, "chat_sync", "contextId:text threadId:text agentId:text? "
                                                  "expectedAccountGeneration:u64? "
                                                  "expectedOrgId:text?"},
    {"delete_project_chats_cmd", I, "chat_sync", "projectId:text"},
    {"load_chat_history", I, "chat_sync", "workspaceId:text expectedAccountGeneration:u64? "
                                          "expectedOrgId:text?"},
    {"load_chat_history_thread_cmd", I, "chat_sync", "contextId:text threadId:text "
                                                     "expectedAccountGeneration:u64? "
                                                     "expectedOrgId:text?"},
    {"save_chat_history", I, "chat_sync", "workspaceId:text messages:list:Message "
                                          "expectedAccountGeneration:u64? expectedOrgId:text?"},
    {"save_chat_history_thread_cmd", I, "chat_sync", "contextId:text threadId:text "
                                                     "messages:list:json removedIds:texts? "
                                                     "expectedAccountGeneration:u64? "
                                                     "expectedOrgId:text?"},
    {"chat_post_message_cmd", T, "chat_sync", "post:record:ChatPost "
                                              "expectedAccountGeneration:u64? expectedOrgId:text?"},

    // design: design-session logs
    {"bind_design_session_thread_cmd", I, "design", "projectId:text sessionId:text threadId:text "
                                                    "expectedAccountGeneration:u64 "
                                                    "expectedOrgId:text?"},
    {"cancel_batch_design_cmd", I, "design", "batchId:text"},
    {"cancel_design_agents_cmd", I, "design", "sessionId:text"},
    {"delete_design_session_log_cmd", I, "design", "projectId:text sessionId:text "
                                                   "expectedAccountGeneration:u64 "
                                                   "expectedOrgId:text?"},
    {"design_session_logs_cmd", I, "design", "projectId:text expectedAccountGeneration:u64 "
                                             "expectedOrgId:text?"},
    {"spawn_design_agents_cmd", I, "design", "projectId:text brief:text agentCount:u32? "
                                             "threadId:text? expectedAccountGeneration:u64 "
                                             "expectedOrgId:text? model:text?"},

    // orchestrator: the agent turn
    {"cancel_chat_cmd", I, "orchestrator", "requestId:text"},
    {"steer_chat_cmd", I, "orchestrator", "requestId:text text:text"},
    {"chat_stream", T, "orchestrator", "@orchestrator @memory request:record:ChatRequest"},

    // migrate: what every start runs before the recoveries
    {"chat_split_thread_review_cmd", I, "migrate", ""},

    // undo: the chat undo registry, its consumed ledger and the undo target checks
    {"chat_undo_begin_apply_cmd", I, "undo", "rowId:text projectId:text "
                                             "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"chat_undo_consume_cmd", I, "undo", "rowId:text projectId:text expectedAccountGeneration:u64 "
                                         "expectedOrgId:text?"},
    {"chat_undo_list_cmd", I, "undo", "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"chat_undo_mark_applied_cmd", I, "undo", "rowId:text projectId:text "
                                              "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"chat_undo_register_cmd", I, "undo", "entry:record:ChatUndoEntry "
                                          "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"chat_undo_restore_board_status_cas_cmd", I, "undo", "projectId:text payload:json "
                                                          "expectedAccountGeneration:u64 "
                                                          "expectedOrgId:text?"},
    {"chat_undo_target_gone_cmd", I, "undo", "projectId:text action:text payload:json "
                                             "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"creation_undo_fingerprint_cmd", I, "undo", "entityKind:text entity:json"},

    // board: a project's board document store
    {"get_chat_layout_cmd", I, "board", "projectId:text"},
    {"save_chat_layout_cmd", I, "board", "projectId:text layout:record:ChatLayout"},
    {"add_asset_to_board_cmd", I, "board", "projectId:text filename:text"},
    {"add_board_edge_cmd", I, "board", "projectId:text edge:record:BoardEdge"},
    {"add_board_note_cmd", I, "board", "projectId:text text:text"},
    {"add_board_photo_cmd", I, "board", "projectId:text fileName:text data:bytes"},
    {"add_item_note_cmd", I, "board", "projectId:text itemId:text text:text"},
    {"batch_delete_items_cmd", I, "board", "projectId:text itemIds:texts"},
    {"batch_update_items_cmd", I, "board", "projectId:text items:list:BoardItem"},
    {"cleanup_dangling_refs_cmd", I, "board", "projectId:text"},
    {"delete_board_edge_cmd", I, "board", "projectId:text edgeId:text"},
    {"delete_board_item_cmd", I, "board", "projectId:text itemId:text "
                                          "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"delete_board_item_if_fingerprint_cmd", I, "board", "projectId:text itemId:text "
                                                         "expectedFingerprint:text "
                                                         "expectedAccountGeneration:u64 "
                                                         "expectedOrgId:text?"},
    {"delete_item_note_cmd", I, "board", "projectId:text itemId:text noteId:text"},
    {"get_board_references", I, "board", "projectId:text itemIds:texts"},
    {"list_board_images_cmd", I, "board", "projectId:text"},
    {"rename_board_item_cmd", I, "board", "projectId:text itemId:text newName:text"},
    {"run_board_transform_cmd", I, "board", "@app projectId:text nodeId:text upstreamIds:texts?"},
    {"save_board_cmd", I, "board", "projectId:text boardData:record:Board"},
    {"set_board_status_cmd", I, "board", "projectId:text itemIds:texts status:text? "
                                         "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"update_board_item_cmd", I, "board", "projectId:text item:record:BoardItem"},
    {"add_board_photo_from_path_cmd", T, "board", "projectId:text path:text"},
    {"load_board_cmd", T, "board", "projectId:text"},

    // recovery: turn recovery
    {"harness_recovery_import_legacy_cmd", I, "recovery", "contextId:text threadId:text "
                                                          "message:record:Message "
                                                          "receiptsDurable:bool "
                                                          "expectedAccountGeneration:u64 "
                                                          "expectedOrgId:text?"},
    {"harness_recovery_list_cmd", I, "recovery", "expectedAccountGeneration:u64 "
                                                 "expectedOrgId:text?"},
    {"harness_recovery_mark_receipts_durable_cmd", I, "recovery", "contextId:text threadId:text "
                                                                  "messageId:text "
                                                                  "expectedAccountGeneration:u64 "
                                                                  "expectedOrgId:text?"},
    {"harness_recovery_remove_cmd", I, "recovery", "contextId:text threadId:text messageId:text "
                                                   "expectedAccountGeneration:u64 "
                                                   "expectedOrgId:text?"},

    // app: start-up, configuration, dispatcher and the command table, command families
    {"qa_poll_nav_cmd", I, "app", ""},
    {"qa_report_cmd", I, "app", "status:text line:text detail:text"},

    // tasks: task requests, task records, guidance pairs, the task store's interface
    {"task_advance_cmd", I, "tasks", "projectId:text taskId:text expectedAccountGeneration:u64 "
                                     "expectedOrgId:text?"},
    {"task_cancel_cmd", I, "tasks", "projectId:text taskId:text expectedAccountGeneration:u64 "
                                    "expectedOrgId:text?"},
    {"task_complete_step_cmd", I, "tasks", "projectId:text taskId:text stepId:text ok:bool "
                                           "detail:text undoSpec:record:ActionUndoSpec? "
                                           "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"task_create_cmd", I, "tasks", "projectId:text plan:text sourceMessageId:text? "
                                    "sourceThreadId:text? expectedAccountGeneration:u64 "
                                    "expectedOrgId:text?"},
    {"task_delete_cmd", I, "tasks", "projectId:text taskId:text expectedAccountGeneration:u64 "
                                    "expectedOrgId:text?"},
    {"task_execution_keys_for_source_cmd", I, "tasks", "projectId:text sourceMessageId:text "
                                                       "sourceThreadId:text? "
                                                       "expectedAccountGeneration:u64 "
                                                       "expectedOrgId:text?"},
    {"task_interrupt_cmd", I, "tasks", "projectId:text taskId:text expectedAccountGeneration:u64 "
                                       "expectedOrgId:text?"},
    {"tasks_list_cmd", I, "tasks", "projectId:text expectedAccountGeneration:u64 "
                                   "expectedOrgId:text?"},

    // workflows: a project's workflow run history
    {"append_workflow_run_cmd", I, "workflows", "projectId:text run:record:WorkflowRun"},
    {"delete_workflow_template_cmd", I, "workflows", "projectId:text templateId:text"},
    {"list_workflow_runs_cmd", I, "workflows", "projectId:text limit:usize?"},
    {"list_workflow_templates_cmd", I, "workflows", "projectId:text"},
    {"recommended_workflow_cmd", I, "workflows", ""},
    {"save_workflow_template_cmd", I, "workflows", "projectId:text name:text description:text? "
                                                   "category:text? nodeIds:texts"},

    // imagegen: the image engines
    {"cancel_board_render_cmd", I, "imagegen", "runId:text"},
    {"render_board_node_cmd", T, "imagegen", "@app workspaceId:text nodeId:text runId:text "
                                             "prompt:text engineId:text? params:json? "
                                             "references:texts? promptImprove:bool?"},
    {"gen_run_checkpoint_clear_cmd", I, "imagegen", "projectId:text expectedRunId:text "
                                                    "expectedQuoteId:text? "
                                                    "expectedAccountGeneration:u64?"},
    {"gen_run_checkpoint_load_cmd", I, "imagegen", "projectId:text expectedAccountGeneration:u64?"},
    {"gen_run_checkpoint_save_cmd", I, "imagegen", "projectId:text checkpoint:json "
                                                   "expectedRunId:text? expectedQuoteId:text? "
                                                   "expectedAccountGeneration:u64?"},
    {"list_image_engines_cmd", I, "imagegen", ""},
    {"render_direction_cmd", T, "imagegen", "workspaceId:text directionId:text batch:u32? "
                                            "renderId:text? promptImprove:bool?"},

    // looks_graph: a project's Looks page canvas document
    {"looks_graph_load_cmd", I, "looks_graph", "projectId:text"},
    {"looks_graph_save_cmd", I, "looks_graph", "projectId:text graph:json"},

    // shotlist: a project's shot lists
    {"shotlist_ai_draft_cmd", T, "shotlist", "projectId:text brief:text"},
    {"shotlist_export_save_cmd", T, "shotlist", "projectId:text fileName:text data:bytes"},
    {"shotlists_load_cmd", T, "shotlist", "projectId:text"},
    {"shotlists_load_document_cmd", T, "shotlist", "projectId:text"},
    {"shotlists_save_cmd", T, "shotlist", "projectId:text lists:list:Shotlist "
                                          "expectedRevision:text? expectedAccountGeneration:u64 "
                                          "expectedOrgId:text?"},

    // looks: the Looks page image tools
    {"run_local_tool", T, "looks", "workspaceId:text source:text op:text params:json"},
    {"composite_layers", T, "looks", "workspaceId:text source:text layers:list:LayerSpec"},
    {"describe_asset", T, "looks", "workspaceId:text source:text style:text"},

    // tools: the built-in tool servers
    {"builtin_mcp_tool_browser_cmd", I, "tools", "serverId:text"},

    // cron: the scheduler
    {"cron_delete_cmd", I, "cron", "@app id:text"},
    {"cron_get_cmd", I, "cron", "id:text"},
    {"cron_list_cmd", I, "cron", ""},
    {"cron_patch_cmd", I, "cron", "@app id:text patch:record:CronPatchInput"},
    {"cron_runs_cmd", I, "cron", "id:text limit:usize?"},
    {"cron_watch_add_cmd", I, "cron", "input:record:WatchAddInput"},
    {"cron_watch_list_cmd", I, "cron", ""},
    {"cron_create_cmd", I, "cron", "input:record:CronJobInput"},
    {"cron_run_now_cmd", I, "cron", "id:text"},
    {"cron_watch_remove_cmd", I, "cron", "id:text? jobId:text?"},

    // first_party_fs: granted folders
    {"fs_list_mounts", I, "first_party_fs", ""},
    {"fs_remove_mount", I, "first_party_fs", "id:text"},
    {"fs_add_mount", I, "first_party_fs", "path:text"},

    // plugins: the plug-ins folder
    {"list_plugins_cmd", I, "plugins", ""},
    {"read_plugin_skills_cmd", I, "plugins", "pluginPath:text"},

    // local_shell: the local shell
    {"local_shell_audit_log", I, "local_shell", "limit:usize?"},
    {"local_shell_consent_status", I, "local_shell", ""},
    {"local_shell_grant_consent", I, "local_shell", ""},
    {"local_shell_revoke_consent", I, "local_shell", ""},

    // mcp_custom: user-configured MCP servers
    {"mcp_resolve_command_cmd", I, "mcp_custom", "command:text"},
    {"mcp_token_status_cmd", I, "mcp_custom", "serverId:text"},
    {"remove_mcp_server_cmd", I, "mcp_custom", "serverId:text expectedAccountGeneration:u64"},
    {"save_mcp_server_cmd", I, "mcp_custom", "server:record:McpServerConfig "
                                             "secretMutations:list:McpSecretMutation "
                                             "expectedAccountGeneration:u64"},
    {"set_mcp_token_cmd", I, "mcp_custom", "serverId:text value:text "
                                           "expectedAccountGeneration:u64"},
    {"mcp_call_tool_cmd", T, "mcp_custom", "serverId:text name:text arguments:json "
                                           "expectedAccountGeneration:u64"},
    {"mcp_list_tools_cmd", T, "mcp_custom", "serverId:text expectedAccountGeneration:u64"},
    {"test_mcp_server_cmd", T, "mcp_custom", "url:text"},
    {"test_mcp_transport_cmd", T, "mcp_custom", "serverId:text expectedAccountGeneration:u64"},

    // memory: the per-client and per-talent memory
    {"record_generation_outcome_cmd", I, "memory", "projectId:text refId:text description:text "
                                                   "approved:bool engine:text? improver:text?"},
    {"memory_list_revisions", I, "memory", "clientId:text store:text"},
    {"delete_fact_cmd", I, "memory", "clientId:text key:text"},
    {"memory_compaction_pending", I, "memory", "clientId:text expectedAccountGeneration:u64 "
                                               "expectedOrgId:text"},
    {"memory_conflict_dismiss", I, "memory", "clientId:text pairKey:text"},
    {"memory_conflicts_pending", I, "memory", "clientId:text"},
    {"pin_fact_cmd", I, "memory", "clientId:text key:text pinned:bool"},
    {"update_profile_fact_cmd", I, "memory", "clientId:text fact:record:ProfileFact"},
    {"upsert_profile_fact_cmd", I, "memory", "entityId:text key:text value:json"},
    {"add_client_memory_cmd", T, "memory", "@orchestrator projectId:text text:text"},
    {"add_client_note_cmd", T, "memory", "@orchestrator clientId:text text:text kind:text?"},
    {"brain_evicted_facts", T, "memory", "clientId:text"},
    {"brain_evicted_facts_ack", T, "memory", "clientId:text"},
    {"brain_nudges_cmd", T, "memory", "projectId:text text:text palette:texts?"},
    {"brain_recoverable_memories", T, "memory", "clientId:text"},
    {"brain_restore_memories", T, "memory", "clientId:text ids:texts"},
    {"clear_client_memory_cmd", T, "memory", "clientId:text expectedAccountGeneration:u64 "
                                             "expectedOrgId:text"},
    {"ingest_project_memory", T, "memory", "@memory projectId:text clientId:text"},
    {"memory_compaction_apply", T, "memory", "clientId:text expectedAccountGeneration:u64 "
                                             "expectedOrgId:text expectedEntityCreatedAt:text"},
    {"memory_compaction_dismiss", T, "memory", "clientId:text expectedAccountGeneration:u64 "
                                               "expectedOrgId:text expectedEntityCreatedAt:text"},
    {"memory_conflict_apply", T, "memory", "clientId:text pairKey:text"},
    {"memory_restore_revision", T, "memory", "clientId:text store:text revId:text"},
    {"search_client_memory", T, "memory", "clientId:text query:text"},
    {"semantic_search_cmd", T, "memory", "@orchestrator clientId:text query:text topK:usize?"},

    // hooks: the user's hooks fired by an agent turn
    {"hooks_list_cmd", I, "hooks", ""},
    {"hooks_recent_cmd", I, "hooks", "limit:usize?"},
    {"hooks_save_cmd", I, "hooks", "hooks:list:Hook"},

    // directions: creative directions
    {"delete_direction_cmd", I, "directions", "workspaceId:text id:text "
                                              "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"delete_direction_if_fingerprint_cmd", I, "directions", "workspaceId:text id:text "
                                                             "expectedFingerprint:text "
                                                             "expectedAccountGeneration:u64 "
                                                             "expectedOrgId:text?"},
    {"list_directions_cmd", I, "directions", "workspaceId:text"},
    {"rename_direction_cmd", I, "directions", "workspaceId:text id:text name:text"},
    {"save_direction_from_template_cmd", I, "directions", "workspaceId:text name:text "
                                                          "basePrompt:text direction:json "
                                                          "templateRef:json"},
    {"set_direction_overrides_cmd", I, "directions", "workspaceId:text id:text overrides:json?"},
    {"compile_direction_cmd", T, "directions", "@orchestrator workspaceId:text context:text "
                                               "nameHint:text?"},
    {"export_direction", I, "directions", "req:record:ExportRequest"},
    {"list_exports", I, "directions", "workspaceId:text"},

    // comfy: the ComfyUI render back ends
    {"start_comfyui_cmd", I, "comfy", ""},
    {"comfy_status_cmd", T, "comfy", "engine:text?"},

    // carousel_templates: carousel template packs
    {"import_carousel_template_cmd", T, "carousel_templates", "source:text"},

    // prompt_improver: the generation-prompt improver
    {"preview_improved_prompt_cmd", T, "prompt_improver", "workspaceId:text directionId:text "
                                                          "mode:text?"},

    // cut: cuts
    {"render_look_cut", T, "cut", "workspaceId:text lookId:text? nodeIds:texts? preset:text?"},

    // agent_gen: the Looks generation bridge
    {"agent_looks_generate_finish", I, "agent_gen", "requestId:text saved:texts error:text? "
                                                    "engine:text?"},

    // dispatch_agent: one coding job handed to a coding agent in a fresh detached git worktree
    {"dispatch_agent_cancel_cmd", I, "dispatch_agent", "runId:text"},

    // clients: the brain's documents
    {"delete_client_documents_cmd", I, "clients", "clientId:text docNames:texts"},
    {"digest_client_documents_cmd", I, "clients", "clientId:text"},
    {"list_client_documents_cmd", I, "clients", "clientId:text"},
    {"add_client_document_cmd", T, "clients", "clientId:text fileName:text data:bytes "
                                              "docType:text?"},
    {"add_client_document_from_path_cmd", T, "clients", "clientId:text path:text docType:text?"},
    {"client_document_text_cmd", T, "clients", "clientId:text docName:text"},
    {"download_client_documents_cmd", T, "clients", "clientId:text docNames:texts"},
    {"open_client_document_cmd", T, "clients", "@app clientId:text docName:text"},
    {"preview_client_document_cmd", T, "clients", "@app clientId:text docName:text"},

    // research: the creator-research connectors
    {"enqueue_entity_research_cmd", I, "research", "entityId:text instagram:text? tiktok:text? "
                                                   "twitter:text? youtube:text? website:text? "
                                                   "linkedin:text? facebook:text? "
                                                   "expectedAccountGeneration:u64"},
    {"set_research_entity_cmd", I, "research", "id:text? expectedAccountGeneration:u64"},

    // brand_analyzer: a client's brand
    {"get_brand_input_cmd", I, "brand_analyzer", "clientId:text"},
    {"get_brand_last_error_cmd", I, "brand_analyzer", "clientId:text"},
    {"set_brand_input_cmd", I, "brand_analyzer", "clientId:text input:record:BrandInput"},
    {"analyze_brand_cmd", T, "brand_analyzer", "@app clientId:text input:record:BrandInput "
                                               "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"generate_brand_guidelines_cmd", T, "brand_analyzer", "@memory clientId:text answers:json "
                                                           "section:text?"},
    {"rerun_brand_cmd", T, "brand_analyzer", "@app clientId:text input:record:BrandInput "
                                             "mode:text focusGaps:texts? "
                                             "expectedAccountGeneration:u64 expectedOrgId:text"},

    // explore_vault: the inspiration vault store
    {"explore_delete_collection_cmd", T, "explore_vault", "id:text"},
    {"explore_delete_saved_search_cmd", T, "explore_vault", "id:text"},
    {"explore_export_sync_cmd", T, "explore_vault", "orgId:text?"},
    {"explore_flush_mirror_cmd", T, "explore_vault", ""},
    {"explore_import_bytes_cmd", T, "explore_vault", "data:bytes fileName:text source:text? "
                                                     "sourceUrl:text? tags:texts? clientId:text? "
                                                     "projectId:text? collectionId:text?"},
    {"explore_import_paths_cmd", T, "explore_vault", "paths:texts source:text? sourceUrl:text? "
                                                     "tags:texts? clientId:text? projectId:text? "
                                                     "collectionId:text?"},
    {"explore_install_pack_cmd", T, "explore_vault", "packId:text label:text"},
    {"explore_load_vault_cmd", T, "explore_vault", ""},
    {"explore_merge_vault_cmd", T, "explore_vault", "vault:record:ExploreVault"},
    {"explore_patch_item_cmd", T, "explore_vault", "id:text patch:json"},
    {"explore_queue_mirror_cmd", T, "explore_vault", "ids:texts"},
    {"explore_remove_item_cmd", T, "explore_vault", "id:text"},
    {"explore_save_vault_cmd", T, "explore_vault", "vault:record:ExploreVault"},
    {"explore_upsert_collection_cmd", T, "explore_vault", "col:record:ExploreCollection"},
    {"explore_upsert_saved_search_cmd", T, "explore_vault", "ss:record:ExploreSavedSearch"},

    // search: the front end's content search over the local stores
    {"search_content_cmd", T, "search", "query:text scopes:texts"},

    // platform: our stand-ins for the desktop shell
    {"clipboard_write_cmd", I, "platform", "@app text:text expectedAccountGeneration:u64? "
                                           "expectedOrgId:text?"},
    {"open_external_cmd", T, "platform", "@app url:text"},
    {"pick_directory", T, "platform", "@app title:text?"},
    {"pick_file", T, "platform", "@app title:text filterName:text? extensions:texts?"},
    {"pick_images", T, "platform", "@app title:text"},
    {"save_text_file_cmd", T, "platform", "@app content:text title:text fileName:text ext:text"},
    {"share_items_cmd", T, "platform", "@app destination:enum:ShareDestination paths:texts"},
    {"set_window_theme", I, "platform", "theme:text"},
    {"show_window_menu", I, "platform", "x:f64 y:f64"},

    // delivery: delivery exports
    {"deliver_gallery_upload_cmd", T, "delivery", "projectId:text assetFilenames:texts "
                                                  "preset:record:DeliveryPreset "
                                                  "expectedAccountGeneration:u64 "
                                                  "expectedOrgId:text"},
    {"export_delivery_cmd", T, "delivery", "projectId:text assetFilenames:texts "
                                           "preset:record:DeliveryPreset destDir:text "
                                           "zipStem:text?"},

    // media_sync: media sync
    {"download_image_cmd", T, "media_sync", "workspaceId:text url:text fileName:text?"},
    {"hydrate_asset_cmd", T, "media_sync", "projectId:text filename:text "
                                           "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"import_media_asset_cmd", T, "media_sync", "workspaceId:text mediaId:text fileName:text? "
                                                "expectedAccountGeneration:u64? "
                                                "expectedProjectCreatedAt:text? "
                                                "expectedIntegrity:record:MediaImportIntegrity?"},

    // video: the video tools over ffmpeg and ffprobe
    {"video_meta_cmd", T, "video", "path:text"},
    {"video_poster_cmd", T, "video", "path:text"},
    {"video_proxy_cmd", T, "video", "path:text"},

    // notifications: the in-app notifications of each organisation
    {"add_notification_cmd", I, "notifications", "kind:text title:text body:text "
                                                 "workspaceId:text? "
                                                 "expectedAccountGeneration:u64? "
                                                 "expectedUserId:text?"},
    {"clear_notifications_cmd", I, "notifications", ""},
    {"list_notifications_cmd", I, "notifications", ""},
    {"mark_all_notifications_read_cmd", I, "notifications", ""},
    {"mark_notification_read_cmd", I, "notifications", "id:text"},
    {"request_notification_permission_cmd", I, "notifications", ""},
    {"send_notification_cmd", I, "notifications", "@app title:text body:text kind:text? "
                                                  "targetId:text?"},

    // crash_report: crash reports
    {"allow_native_crash_consent_cmd", I, "crash_report", "expectedAccountGeneration:u64 "
                                                          "consentLease:text"},
    {"revoke_native_crash_consent_cmd", I, "crash_report", ""},

    // first_run: the first-run cleanup
    {"list_leftover_installers_cmd", I, "first_run", ""},
    {"trash_leftover_installers_cmd", I, "first_run", ""},

    // app_update: the update check
    {"append_update_error_log_cmd", T, "app_update", "msg:text"},
    {"check_app_update_cmd", T, "app_update", ""},
};

// The count comes from the array itself, so every table sized by it grows with the rows. Only the
// asserted number further down has to be changed by hand.
constexpr std::size_t kCount = std::size(kRows);

// Immediate commands that begin an account transition, which waits with no time-out until every
// open account write has ended, or that wait for settings_command_lock, which a transition holds
// that long. A write holder may need the event loop to finish, so these must not wait on it.
// The same commands may end pooled stdio MCP servers, and the kill of a server's process group
// is verified by waiting for it (up to 5 s), which the event loop never does: off the loop the
// command answers once the old program is gone.
constexpr std::string_view kOffLoop[] = {
    "get_settings",
    "remove_mcp_server_cmd",
    "reset_local_account_data_cmd",
    "reset_settings_cmd",
    "save_mcp_server_cmd",
    "save_user_avatar_cmd",
    "set_mcp_token_cmd",
    "set_secret_cmd",
    "sign_out_local_cmd",
};

// Text arguments named like names that carry a note's or a label's text rather than a file or
// entity name. Their commands cap them as the text they write (the note cap; for a photo, the
// file-name rule on the file name it makes): under the name rule's 1,024 characters a note could
// hold a text it cannot be renamed to. Every other "...name" or "...Title" text names a file, an
// entity, a secret, a tool or a dialog and keeps the name rule.
// Likewise the run ids of the two cancel commands: a run id names a running child, never a file,
// and may have up to 256 bytes; the commands answer false beyond that. Every other "...Id" keeps
// the id rule.
constexpr std::pair<std::string_view, std::string_view> kOwnCapTexts[] = {
    {"rename_board_item_cmd", "newName"},
    {"rename_board_photo_cmd", "newName"},
    {"dispatch_agent_cancel_cmd", "runId"},
    {"backend_cancel_cmd", "runId"},
};

// Plain range tests work in constant expressions and do not depend on the locale, which the
// functions of <cctype> cannot offer. Letters outside ASCII are refused.
constexpr bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// Parameter keys are tested with this one, which also lets capitals through for camelCase. Command
// names use the narrower test above plus the underscore.
constexpr bool is_alnum(char c) { return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

// A malformed row stops the build: throwing is not a constant expression.
consteval ParamSpec parse_param(std::string_view tok) {
  // Injected parameters carry a kind and nothing else: no key, no type name and never optional.
  // The whole token has to match, so "@app?" is not taken here. It falls through to the colon
  // test, finds no colon and stops the build.
  if (tok == "@app") return {{}, ParamKind::AppHandle, false, {}};
  if (tok == "@orchestrator") return {{}, ParamKind::Orchestrator, false, {}};
  if (tok == "@memory") return {{}, ParamKind::MemoryEngine, false, {}};
  // The first colon ends the key and a later one belongs to the type. "holds:list:TalentHold?"
  // therefore splits into the key "holds" and the type text "list:TalentHold?".
  const auto colon = tok.find(':');
  // A colon at position 0 would leave an empty key. Refusing it here also makes reading p.key[0]
  // below valid, and it keeps the empty key as a mark of injected parameters, which the duplicate
  // test in parse_row depends on.
  if (colon == std::string_view::npos || colon == 0) throw "parameter without key";
  ParamSpec p;
  // The key is a view into the row's string literal, not a copy. Literals live as long as the
  // program, so the view stays valid in the final tables.
  p.key = tok.substr(0, colon);
  if (!(p.key[0] >= 'a' && p.key[0] <= 'z')) throw "key must start with a lower-case letter";
  // The first character was already held to a lower-case letter, so this loop decides about the
  // rest: "expectedOrgId" passes, "expected_org_id" stops the build at its first underscore.
  for (char c : p.key)
    if (!is_alnum(c)) throw "key must be camelCase";
  std::string_view type = tok.substr(colon + 1);
  if (type.ends_with('?')) {
    p.optional = true;
    type.remove_suffix(1);
  }
  struct Simple { std::string_view text; ParamKind kind; };
  // These types must equal the whole remaining text, so "texts" is not mistaken for "text"
  // whatever the order of the entries. param_text spells the same words for the same kinds, and a
  // type added here needs its counterpart there or the printed signature no longer matches the
  // row.
  constexpr Simple simple[] = {
      {"text", ParamKind::Text},   {"bool", ParamKind::Bool},   {"u16", ParamKind::U16},
      {"u32", ParamKind::U32},     {"u64", ParamKind::U64},     {"usize", ParamKind::Usize},
      {"i64", ParamKind::I64},     {"f64", ParamKind::F64},     {"bytes", ParamKind::Bytes},
      {"texts", ParamKind::Texts}, {"json", ParamKind::Json},
  };
  for (const auto& s : simple)
    if (type == s.text) {
      // type_name stays empty for these kinds. param_text relies on that, since it appends
      // type_name after every kind without asking which one it has.
      p.kind = s.kind;
      return p;
    }
  struct Named { std::string_view prefix; ParamKind kind; };
  // These kinds need a name after the prefix, and the name is kept as written without being
  // checked against the record types that exist. "list:json" comes through here as a List whose
  // type name is "json", not as the plain Json kind.
  constexpr Named named[] = {
      {"record:", ParamKind::Record}, {"enum:", ParamKind::Enum}, {"list:", ParamKind::List}};
  for (const auto& n : named)
    if (type.starts_with(n.prefix) && type.size() > n.prefix.size()) {
      p.kind = n.kind;
      // For "size 7" prefixes such as "record:", the name starts at byte 7, so "record:Scope"
      // leaves "Scope". The optional mark has already gone, so it never ends up inside the name.
      p.type_name = type.substr(n.prefix.size());
      return p;
    }
  throw "unknown parameter type";
}

// A command as its row reads, with room for the most parameters a command can have.
struct ParsedRow {
  // While it sits in a ParsedRow, the spec has its parameter count but no pointer to its
  // parameters. The pointer is set when kTable is built, so code that works on parsed rows has to
  // go through the params array beside it.
  CommandSpec spec;
  // The array has a fixed size because the row is a compile-time value that must be stored in a
  // constant, which rules out a vector that keeps its memory. Entries from param_count on are
  // default values and must not be read.
  std::array<ParamSpec, kMaxParams> params{};
};

// Takes the text token by token. For "@memory projectId:text clientId:text" it stores the engine
// first, then sets keyed_seen at projectId, and ends with a param_count of 3. From that second
// token on, another injected parameter would stop the build.
consteval ParsedRow parse_row(const Row& row) {
  ParsedRow parsed;
  CommandSpec& spec = parsed.spec;
  spec.name = row.name;
  spec.mode = row.mode;
  spec.area = row.area;
  std::string_view rest = row.params;
  bool keyed_seen = false;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    // With no blank left, find answers npos and substr(0, npos) yields the whole rest, so the last
    // token needs no special case.
    const std::string_view tok = rest.substr(0, space);
    // Skips exactly one blank. With two in a row, the next round starts at the second one and gets
    // an empty token, which the test below refuses, as it does a leading blank. A single blank at
    // the very end leaves an empty rest, so the loop simply ends and the row is accepted.
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    if (tok.empty()) throw "doubled blank in parameters";
    // Tested before the token is stored, so params[param_count] below is always inside the array.
    // A command that needs more parameters requires a larger kMaxParams first.
    if (spec.param_count == kMaxParams) throw "too many parameters";
    const ParamSpec p = parse_param(tok);
    // Keeping injected parameters in front means the keyed ones form one unbroken run at the end
    // of each list. Two injected ones may follow each other, as the engine handles of chat_stream
    // do.
    if (p.injected() && keyed_seen) throw "injected parameters come first";
    keyed_seen = keyed_seen || !p.injected();
    for (std::size_t i = 0; i < spec.param_count; ++i) {
      const ParamSpec& earlier = parsed.params[i];
      // Injected parameters all have the empty key, so they are compared by kind, and the same
      // handle cannot be asked for twice. Keyed ones are compared by key whatever their types are.
      // A keyed parameter never matches an injected one, because its own key is not empty.
      if (p.injected() ? earlier.kind == p.kind : earlier.key == p.key) throw "parameter twice";
    }
    // Stores at the old count and then raises it, so the count is both the next free place and the
    // number of valid entries.
    parsed.params[spec.param_count++] = p;
  }
  return parsed;
}

// Works in three passes: it parses every row, then sets the off-loop marks, then the own-cap
// marks. The two later passes search the finished rows by name, so they have to come after the
// first. Linear searches are good enough, since all of this happens during the build and costs
// nothing at run time.
consteval std::array<ParsedRow, kCount> parse_rows() {
  std::array<ParsedRow, kCount> table{};
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::string_view name = kRows[i].name;
    // find_command turns away any name outside these bounds before searching, so a row outside
    // them could never be found. The upper bound also sizes kRunStart, which is indexed by name
    // length.
    if (name.size() < kMinCommandName || name.size() > kMaxCommandName) throw "name length";
    for (char c : name)
      if (!is_lower_or_digit(c) && c != '_') throw "name must be snake_case";
    table[i] = parse_row(kRows[i]);
  }
  for (std::string_view name : kOffLoop) {
    bool found = false;
    for (auto& row : table)
      if (row.spec.name == name) {
        // A Task command is off the event loop already, so the mark would mean nothing for it.
        // When a listed command is changed to Task, the build stops here until its name is taken
        // out of kOffLoop.
        if (row.spec.mode != Mode::Immediate) throw "only an immediate command runs off the loop";
        row.spec.off_loop = true;
        found = true;
      }
    // Without this test, renaming a command in kRows but not in kOffLoop would quietly drop the
    // mark, and the command would wait on the event loop again.
    if (!found) throw "off-loop command not in the table";
  }
  // Each entry names a command and one of its keys, and both must exist. Renaming the key in the
  // row alone leaves found false and stops the build, so an exception to the name and id rules
  // cannot be lost through a rename.
  for (const auto& [name, key] : kOwnCapTexts) {
    bool found = false;
    for (auto& row : table) {
      if (row.spec.name != name) continue;
      for (std::size_t i = 0; i < row.spec.param_count; ++i) {
        ParamSpec& p = row.params[i];
        if (p.key != key) continue;
        // The exception concerns text limits, so it makes sense for plain text only. Changing a
        // listed argument to "texts" or to a record stops the build here.
        if (p.kind != ParamKind::Text) throw "an own-cap argument is a text";
        // The mark is set on the ParsedRow, and kParams later copies the complete ParamSpec. That
        // is why the marks have to be in place before the packed table is made.
        p.own_cap = true;
        found = true;
      }
    }
    if (!found) throw "own-cap argument not in the table";
  }
  return table;
}

// Only read while the tables below are built: the program holds those, not this.
constexpr std::array<ParsedRow, kCount> kParsed = parse_rows();

// An array needs its length as a constant before it can be filled, so the parameters are counted
// in a pass of their own. Injected ones count too, since they occupy an entry like the others.
constexpr std::size_t kParamCount = [] {
  std::size_t n = 0;
  for (const ParsedRow& row : kParsed) n += row.spec.param_count;
  return n;
}();

// Every command's parameters one after the other, in table order. Without the room a fixed list
// per command would leave, the table is a quarter of the size (and so are the pages the loader
// writes when it places the pointers of the names in it).
constexpr std::array<ParamSpec, kParamCount> kParams = [] {
  std::array<ParamSpec, kParamCount> params{};
  // A running position over all rows. Because it copies param_count entries for each row in table
  // order, exactly kParamCount places are filled and none is skipped. The builder of kTable
  // repeats the same walk to find where each command's part begins, so the two loops must keep the
  // same order.
  std::size_t at = 0;
  for (const ParsedRow& row : kParsed)
    for (std::size_t i = 0; i < row.spec.param_count; ++i) params[at++] = row.params[i];
  return params;
}();

constexpr std::array<CommandSpec, kCount> kTable = [] {
  std::array<CommandSpec, kCount> table{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    // Brings over name, mode, area, off-loop mark and parameter count; the pointer is still
    // missing at this point and is set on the next line.
    table[i] = kParsed[i].spec;
    // The first four rows have 2, 1, 0 and 1 parameters, so their parts begin at 0, 2, 3 and 3. A
    // command without parameters shares its start with the next one and is told apart by its count
    // of 0. The last row has none either, so its pointer stands one past the end of kParams, which
    // is valid as long as it is not dereferenced.
    table[i].param_data = kParams.data() + at;
    at += table[i].param_count;
  }
  return table;
}();

constexpr bool shorter_or_before(std::string_view a, std::string_view b) {
  // Length decides first, and bytes decide only between names of equal length. "list_orgs" with 9
  // bytes therefore comes before "get_models" with 10, although "g" sorts before "l". Within one
  // length this is the same order that string_view::compare gives, and the bisection in
  // find_command depends on that agreement.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Table positions ordered by name length, then by bytes: each length is one contiguous run,
// searched by bisection.
constexpr std::array<std::uint16_t, kCount> kByName = [] {
  // Sixteen-bit positions keep the index small and are ample for the asserted number of rows. They
  // would reach their limit beyond 65,535 commands.
  std::array<std::uint16_t, kCount> order{};
  std::iota(order.begin(), order.end(), std::uint16_t{0});
  // Sorts positions and leaves the commands where they are, so kTable keeps the order of the rows
  // and command_index stays the row number.
  std::sort(order.begin(), order.end(), [](std::uint16_t a, std::uint16_t b) {
    return shorter_or_before(kTable[a].name, kTable[b].name);
  });
  return order;
}();

// kRunStart[n] .. kRunStart[n + 1] is the run of names of n bytes within kByName.
constexpr std::array<std::uint16_t, kMaxCommandName + 2> kRunStart = [] {
  // The two extra entries make the ends work: lengths run from 0 to kMaxCommandName, and one more
  // entry closes the run of the longest names. Without it, looking up a name of the greatest
  // length would read past the array.
  std::array<std::uint16_t, kMaxCommandName + 2> start{};
  std::size_t pos = 0;
  for (std::size_t len = 0; len <= kMaxCommandName + 1; ++len) {
    // Stores the position before moving past the names of this length, so start[len] is where its
    // run begins. "list_orgs" and "pick_file" both have 9 bytes and lie between start[9] and
    // start[10]. A length no command has gives two equal neighbours, an empty run. The final
    // round, one above the maximum, stores kCount.
    start[len] = static_cast<std::uint16_t>(pos);
    while (pos < kCount && kTable[kByName[pos]].name.size() == len) ++pos;
  }
  return start;
}();

// Equal names have equal length and bytes, so sorting puts them side by side, and comparing
// neighbours is enough to find any pair. The loop starts at 1 because each step looks back by one.
constexpr bool names_unique() {
  for (std::size_t i = 1; i < kCount; ++i)
    if (kTable[kByName[i - 1]].name == kTable[kByName[i]].name) return false;
  return true;
}

// Takes a plain function pointer, which the lambdas below convert to because they capture nothing.
// It reads the finished kTable, so the asserted numbers describe what the program holds rather
// than the raw rows.
constexpr std::size_t count_if_row(bool (*pred)(const CommandSpec&)) {
  std::size_t n = 0;
  for (const auto& c : kTable) n += pred(c) ? 1 : 0;
  return n;
}

// These totals are kept by hand and must change together with the rows. Adding an Immediate
// command whose name ends in "_cmd" raises all three numbers by one. An accidentally dropped or
// doubled row shows up here even when it is well formed.
static_assert(kCount == 375);
static_assert(names_unique());
// With 375 commands in total, this leaves 130 for the worker pool. Commands marked as off-loop are
// still Immediate and are counted here.
static_assert(count_if_row([](const CommandSpec& c) { return c.mode == Mode::Immediate; }) == 245);
// The other 64 names lack the suffix, so it cannot be assumed or added when a name is looked up.
static_assert(count_if_row([](const CommandSpec& c) { return c.name.ends_with("_cmd"); }) == 311);

}  // namespace

// The span covers a constant that lives as long as the program, so callers may keep it, and
// pointers to its elements, without copying. It runs in row order, not by name.
std::span<const CommandSpec> command_table() noexcept { return kTable; }

// Answers nullptr for an unknown name and does no trimming or case folding. Only names of the same
// length are candidates, which leaves a short run to bisect. The pointer returned leads into the
// table itself, so it stays valid and may be handed on to command_index.
const CommandSpec* find_command(std::string_view name) noexcept {
  // The upper test keeps name.size() + 1 inside kRunStart; without it a long name from a caller
  // would read beyond the array. An empty or very short name ends here too.
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return nullptr;
  std::size_t lo = kRunStart[name.size()];
  // The end is exclusive. When no command has this length, both ends are equal, the loop does not
  // run and the answer is nullptr.
  std::size_t hi = kRunStart[name.size() + 1];
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const CommandSpec& candidate = kTable[kByName[mid]];
    // One three-way comparison per step serves both the equality test and the choice of half. Both
    // sides have the same length here, so the bytes alone decide.
    const int cmp = name.compare(candidate.name);
    if (cmp == 0) return &candidate;
    if (cmp < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return nullptr;
}

std::size_t command_index(const CommandSpec& spec) noexcept {
  // Works by pointer distance, so the argument must be the element inside the table, as
  // find_command and command_table give it. A copy of a CommandSpec has the same contents but lies
  // elsewhere, and subtracting its address is undefined behaviour.
  return static_cast<std::size_t>(&spec - kTable.data());
}

std::string param_text(const ParamSpec& p) {
  // An injected parameter has no key and is not something a caller sends, so it yields an empty
  // text. Callers that put separators between parameters have to skip it themselves, as
  // command_list_text does.
  if (p.injected()) return {};
  std::string out(p.key);
  out += ':';
  // Writes back what parse_param read: the key "size" with kind U32 and the optional flag gives
  // "size:u32?". The off-loop and own-cap marks do not appear in this text. There is no default
  // branch, so compilers that warn about unhandled enumerators point here when ParamKind gets a
  // new one.
  switch (p.kind) {
    case ParamKind::Text: out += "text"; break;
    case ParamKind::Bool: out += "bool"; break;
    case ParamKind::U16: out += "u16"; break;
    case ParamKind::U32: out += "u32"; break;
    case ParamKind::U64: out += "u64"; break;
    case ParamKind::Usize: out += "usize"; break;
    case ParamKind::I64: out += "i64"; break;
    case ParamKind::F64: out += "f64"; break;
    case ParamKind::Bytes: out += "bytes"; break;
    case ParamKind::Texts: out += "texts"; break;
    case ParamKind::Json: out += "json"; break;
    // Only the prefix is written for the three named kinds; the type name follows after the
    // switch, so "record:" and "Scope" join to "record:Scope".
    case ParamKind::Record: out += "record:"; break;
    case ParamKind::Enum: out += "enum:"; break;
    case ParamKind::List: out += "list:"; break;
    // The early return above has already dealt with these kinds. They are listed so that the
    // switch names every kind.
    case ParamKind::AppHandle:
    case ParamKind::Orchestrator:
    case ParamKind::MemoryEngine: break;
  }
  out += p.type_name;
  // The mark goes last, behind the type name, because that is where parse_param looks for it.
  if (p.optional) out += '?';
  return out;
}

// Builds one line per command, for example "get_thumbnail_cmd path:text size:u32?". Since the
// result depends on names and keyed parameters alone, moving rows around in kRows leaves it
// unchanged, while a renamed key or a changed type shows up in it.
std::string command_list_text() {
  std::vector<const CommandSpec*> specs;
  // Pointers are collected and sorted because the table is a constant and must keep its row order.
  for (const CommandSpec& spec : command_table()) specs.push_back(&spec);
  std::sort(specs.begin(), specs.end(),
            [](const CommandSpec* a, const CommandSpec* b) { return a->name < b->name; });
  std::string out;
  for (const CommandSpec* spec : specs) {
    out += spec->name;
    for (const ParamSpec& p : spec->params()) {
      // Skipped before the blank is written; otherwise each injected parameter would leave a stray
      // blank in the line. A command such as export_settings_cmd, whose only parameter is the
      // application handle, prints as its bare name.
      if (p.injected()) continue;
      out += ' ';
      out += param_text(p);
    }
    // Every line is ended, the last one included, so the text can be compared or joined line by
    // line without a special case for the end.
    out += '\n';
  }
  return out;
}

namespace {

// Levenshtein distance, one row of the table at a time.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  // Before the first round, row[j] holds the cost of making the first j bytes of b from nothing,
  // which is j insertions. After round i it holds the distance between the first i bytes of a and
  // the first j bytes of b.
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the value from the previous round that is up and to the left, which the single row is
    // about to overwrite. For the first column that is the old row[0].
    std::size_t diagonal = row[0];
    // Turning i bytes into an empty text takes i deletions.
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // Takes the cheapest of dropping a byte of a, inserting one of b, or replacing one, which is
      // free when the bytes agree. For "ab" against "b" the row starts as 0, 1, becomes 1, 1 after
      // "a" and 2, 1 after "b", so the distance is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // The value saved before the overwrite becomes the upper-left neighbour of the next column.
      // Reading row[j] here instead would take the new value and mix two rounds.
      diagonal = above;
    }
  }
  // An empty b leaves only row[0], which by then equals the length of a. An empty a skips the
  // outer loop, and the answer is the length of b.
  return row[b.size()];
}

}  // namespace

// Gives at most three suggestions, nearest first, for a name that was not found. It compares
// against every command, at a cost that grows with the product of the two lengths, so it belongs
// on the error path and not in normal lookup.
std::vector<std::string> closest_command_names(std::string_view name) {
  // Longer than any command by this much, nothing can be within reach: no table walk.
  if (name.empty() || name.size() > kMaxCommandName * 2) return {};
  // Distance comes first in the pair because the default order of pairs, used by the sort below,
  // compares it first. The names are views into the constant table and need no copy until the
  // answer is built.
  std::vector<std::pair<std::size_t, std::string_view>> near;
  for (const CommandSpec& spec : command_table()) {
    const std::size_t d = edit_distance(name, spec.name);
    // A candidate may differ in at most a third of the longer name. "list_org" against "list_orgs"
    // has distance 1, and 3 is not above 9, so it stays; at 9 bytes a distance of 3 still passes
    // and 4 does not. A distance of 0 is the command itself, which is no suggestion. Multiplying
    // avoids the rounding a division would bring.
    if (d == 0 || d * 3 > std::max(name.size(), spec.name.size())) continue;
    near.emplace_back(d, spec.name);
  }
  // Ties in distance are settled by name, so the same input gives the same suggestions whatever
  // the order of the rows.
  std::sort(near.begin(), near.end());
  std::vector<std::string> out;
  // Stops at three or at the end of the list, whichever comes first, and returns an empty vector
  // when nothing was close enough. The strings are copies that the caller owns.
  for (std::size_t i = 0; i < near.size() && i < 3; ++i) out.emplace_back(near[i].second);
  return out;
}

}  // namespace zorv::app
