#include "app/command_table.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace zorv::app {

namespace {

constexpr Mode I = Mode::Immediate;
constexpr Mode T = Mode::Task;

// One command per row: name, mode, serving subsystem, parameters in handler order.
// A parameter is "key:type" with "?" after the type when it is optional; types are text, bool,
// u16, u32, u64, usize, i64, f64, bytes, texts, json, record:Name, enum:Name and list:Name
// (list:json for a list of raw values). "@app", "@orchestrator" and "@memory" stand for the
// application handle and the managed Orchestrator and MemoryEngine.
struct Row {
  std::string_view name;
  Mode mode;
  std::uint8_t subsystem;
  std::string_view params;
};

constexpr Row kRows[] = {
    // 3: Workspace paths, settings persistence, scopes and media binding
    {"create_workspace", I, 3, "name:text description:text"},
    {"delete_workspace", I, 3, "id:text"},
    {"list_workspaces", I, 3, ""},
    {"scope_reset_cmd", I, 3, "scopeId:text"},
    {"scope_update_cmd", I, 3, "scope:record:Scope"},
    {"update_brief", I, 3, "workspaceId:text content:text"},
    {"read_image_base64", T, 3, "path:text"},

    // 6: Project store: organisations, projects, assets, trash, tags and comments
    {"create_org", I, 6, "name:text"},
    {"delete_org", I, 6, "id:text"},
    {"list_orgs", I, 6, ""},
    {"list_projects", I, 6, "orgId:text?"},
    {"rename_org", I, 6, "id:text name:text"},

    // 7: Project, organisation, client and talent commands
    {"clear_org_picture_cmd", I, 7, "orgId:text"},
    {"create_client", I, 7, "name:text monogram:text color:text orgId:text?"},
    {"create_project", I, 7, "title:text orgId:text?"},
    {"create_talent_cmd", I, 7, "name:text monogram:text color:text talentTypes:texts orgId:text?"},
    {"delete_project_cmd", I, 7, "id:text expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"get_org_picture_cmd", I, 7, "orgId:text"},
    {"get_project_dir_cmd", I, 7, "projectId:text"},
    {"join_org_cmd", I, 7, "id:text name:text"},
    {"link_talent_to_project_cmd", I, 7, "projectId:text talentId:text "
                                         "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"list_trash_cmd", I, 7, "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"purge_project_cmd", I, 7, "id:text expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"restore_project_cmd", I, 7, "id:text expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"set_client_picture_cmd", I, 7, "clientId:text fileName:text data:bytes"},
    {"set_org_avatar_cmd", I, 7, "id:text shape:text palette:text"},
    {"set_project_cover", I, 7, "id:text fileName:text data:bytes"},
    {"unlink_client_from_project_cmd", I, 7, "projectId:text expectedAccountGeneration:u64 "
                                             "expectedOrgId:text"},
    {"unlink_talent_from_project_cmd", I, 7, "projectId:text talentId:text "
                                             "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"update_client_color_cmd", I, 7, "clientId:text color:text expectedAccountGeneration:u64 "
                                      "expectedOrgId:text"},
    {"update_client_monogram_cmd", I, 7, "clientId:text monogram:text "
                                         "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"update_client_name_cmd", I, 7, "clientId:text name:text expectedAccountGeneration:u64 "
                                     "expectedOrgId:text"},
    {"update_project", I, 7, "id:text patch:json expectedAccountGeneration:u64 "
                             "expectedOrgId:text?"},
    {"update_talent_booking_cmd", I, 7, "talentId:text availability:list:AvailabilityWindow? "
                                        "holds:list:TalentHold? rateNote:text? "
                                        "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"update_talent_color_cmd", I, 7, "talentId:text color:text expectedAccountGeneration:u64 "
                                      "expectedOrgId:text"},
    {"update_talent_monogram_cmd", I, 7, "talentId:text monogram:text "
                                         "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"update_talent_name_cmd", I, 7, "talentId:text name:text expectedAccountGeneration:u64 "
                                     "expectedOrgId:text"},
    {"delete_client_cmd", T, 7, "id:text expectedAccountGeneration:u64 expectedOrgId:text"},
    {"delete_planned_cmd", T, 7, "orgId:text id:text projectId:text? clientId:text? "
                                 "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"delete_planned_if_fingerprint_cmd", T, 7, "orgId:text projectId:text id:text "
                                                "expectedFingerprint:text "
                                                "expectedAccountGeneration:u64 "
                                                "expectedOrgId:text?"},
    {"delete_talent_cmd", T, 7, "talentId:text expectedAccountGeneration:u64 expectedOrgId:text"},
    {"get_client_detail", T, 7, "id:text"},
    {"get_talent_detail_cmd", T, 7, "talentId:text"},
    {"link_client_to_project_cmd", T, 7, "@memory projectId:text clientId:text "
                                         "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"list_planned_cmd", T, 7, "orgId:text projectId:text? clientId:text?"},
    {"list_talents_cmd", T, 7, "orgId:text?"},
    {"set_org_picture_cmd", T, 7, "orgId:text fileName:text data:bytes"},
    {"upsert_planned_cmd", T, 7, "orgId:text post:record:PlannedPost projectId:text? "
                                 "clientId:text?"},

    // 9: Usage telemetry, cost ledgers and activity log
    {"builtin_mcp_call_counts_cmd", I, 9, ""},
    {"clear_cache", I, 9, ""},
    {"get_cache_info", I, 9, ""},
    {"list_activity_cmd", I, 9, "orgId:text limit:usize?"},
    {"project_render_spend_cmd", I, 9, "projectId:text"},
    {"export_activity_cmd", T, 9, "@app orgId:text format:text workspaceName:text"},
    {"fetch_pricing_cmd", T, 9, "@orchestrator"},
    {"get_org_usage_cmd", T, 9, "@orchestrator orgId:text"},
    {"get_session_cost_cmd", T, 9, "@orchestrator projectId:text?"},
    {"get_telemetry", T, 9, "workspaceId:text"},
    {"get_usage_stats_cmd", T, 9, "@orchestrator days:u32"},
    {"turn_usage_totals_cmd", T, 9, "@orchestrator"},

    // 10: Secrets, provider keys, accounts and sign-in
    {"account_generation_cmd", I, 10, ""},
    {"adopt_provider_key_cmd", I, 10, "candidateId:text provider:text "
                                      "expectedAccountGeneration:u64"},
    {"brave_search_key_status_cmd", I, 10, ""},
    {"delete_pi_provider_key_cmd", I, 10, "provider:text expectedAccountGeneration:u64"},
    {"delete_secret_cmd", I, 10, "account:text expectedAccountGeneration:u64"},
    {"export_settings_cmd", I, 10, "@app"},
    {"frameio_disconnect_cmd", I, 10, "expectedAccountGeneration:u64"},
    {"get_api_key_status", I, 10, ""},
    {"get_current_user_cmd", I, 10, ""},
    {"get_models", I, 10, ""},
    {"get_secret_cmd", I, 10, "account:text"},
    {"get_settings", I, 10, ""},
    {"google_oauth_delete_tokens_cmd", I, 10, "integration:text expectedAccountGeneration:u64"},
    {"google_oauth_store_tokens_cmd", I, 10, "integration:text tokenBundle:text "
                                             "expectedAccountGeneration:u64"},
    {"pi_provider_key_slots_cmd", I, 10, ""},
    {"provider_key_status_cmd", I, 10, "provider:text org:text?"},
    {"render_secret_status_cmd", I, 10, "name:text"},
    {"reset_local_account_data_cmd", I, 10, "owner:text?"},
    {"reset_settings_cmd", I, 10, "expectedAccountGeneration:u64"},
    {"scan_provider_keys_cmd", I, 10, "provider:text? expectedAccountGeneration:u64"},
    {"set_brave_search_key_cmd", I, 10, "value:text expectedAccountGeneration:u64"},
    {"set_pi_provider_key_cmd", I, 10, "provider:text value:text expectedAccountGeneration:u64"},
    {"set_provider_key_cmd", I, 10, "provider:text value:text org:text? "
                                    "expectedAccountGeneration:u64 workspaceCleanup:bool?"},
    {"set_render_secret_cmd", I, 10, "name:text value:text expectedAccountGeneration:u64"},
    {"set_secret_cmd", I, 10, "account:text value:text expectedAccountGeneration:u64"},
    {"sign_out_local_cmd", I, 10, ""},
    {"sync_paused_workspaces_cmd", I, 10, ""},
    {"frameio_api_cmd", T, 10, "path:text expectedAccountGeneration:u64"},
    {"frameio_complete_oauth_cmd", T, 10, "clientId:text code:text codeVerifier:text "
                                          "redirectUri:text expectedAccountGeneration:u64"},
    {"google_oauth_userinfo_cmd", T, 10, "integration:text expectedAccountGeneration:u64"},
    {"import_settings_cmd", T, 10, "@app expectedAccountGeneration:u64"},
    {"oauth_begin_cmd", T, 10, "port:u16? timeoutSecs:u64?"},
    {"oauth_capture_code_cmd", T, 10, "attemptKey:text timeoutSecs:u64?"},
    {"openrouter_connect_begin_cmd", T, 10, "timeoutSecs:u64? org:text? "
                                            "expectedAccountGeneration:u64"},
    {"openrouter_connect_finish_cmd", T, 10, "timeoutSecs:u64?"},
    {"save_settings", T, 10, "settings:record:Settings expectedAccountGeneration:u64"},
    {"switch_active_org_cmd", T, 10, "orgId:text? expectedAccountGeneration:u64"},
    {"sync_now_cmd", T, 10, "@app orgId:text? fullPull:bool?"},
    {"sync_resume_workspace_cmd", T, 10, "@app workspaceId:text"},
    {"test_api_key", T, 10, "@orchestrator apiKey:text"},
    {"test_provider_key_cmd", T, 10, "provider:text key:text org:text? "
                                     "expectedAccountGeneration:u64 originOrg:text?"},
    {"test_sync_cmd", T, 10, "url:text token:text"},
    {"zorv_server_request_cmd", T, 10, "method:text path:text body:text? bearer:text? "
                                       "clientVersion:text? clientPlatform:text? "
                                       "shareIntent:text?"},

    // 16: Chat, task and design-agent commands
    {"action_execution_acknowledge_cmd", I, 16, "projectId:text executionKeys:texts "
                                                "expectedAccountGeneration:u64 "
                                                "expectedOrgId:text?"},
    {"action_execution_begin_cmd", I, 16, "projectId:text executionKey:text action:text "
                                          "actionDigest:text expectedAccountGeneration:u64 "
                                          "expectedOrgId:text?"},
    {"action_execution_settle_cmd", I, 16, "projectId:text executionKey:text "
                                           "outcome:record:ActionExecutionOutcome "
                                           "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"append_system_message_cmd", I, 16, "projectId:text text:text "
                                         "expectedAccountGeneration:u64? expectedOrgId:text?"},
    {"bind_design_session_thread_cmd", I, 16, "projectId:text sessionId:text threadId:text "
                                              "expectedAccountGeneration:u64 "
                                              "expectedOrgId:text?"},
    {"cancel_batch_design_cmd", I, 16, "batchId:text"},
    {"cancel_chat_cmd", I, 16, "requestId:text"},
    {"cancel_design_agents_cmd", I, 16, "sessionId:text"},
    {"chat_action_scope_cmd", I, 16, "projectId:text sourceMessageId:text? threadId:text "
                                     "action:text server:text? expectedAccountGeneration:u64 "
                                     "expectedOrgId:text?"},
    {"chat_keep_split_thread_cmd", I, 16, "contextId:text threadId:text"},
    {"chat_merge_split_thread_cmd", I, 16, "contextId:text threadId:text"},
    {"chat_post_detached_terminal_cmd", I, 16, "post:record:ChatPost orgId:text "
                                               "expectedAccountGeneration:u64 "
                                               "expectedUserId:text? hasDeliveryEvidence:bool"},
    {"chat_split_thread_review_cmd", I, 16, ""},
    {"chat_thread_archive_cmd", I, 16, "contextId:text threadId:text archived:bool "
                                       "expectedAccountGeneration:u64? expectedOrgId:text?"},
    {"chat_thread_create_cmd", I, 16, "contextId:text title:text expectedAccountGeneration:u64? "
                                      "expectedOrgId:text?"},
    {"chat_thread_list_cmd", I, 16, "contextId:text expectedAccountGeneration:u64? "
                                    "expectedOrgId:text?"},
    {"chat_thread_rename_cmd", I, 16, "contextId:text threadId:text title:text "
                                      "expectedAccountGeneration:u64? expectedOrgId:text?"},
    {"chat_thread_set_agent_cmd", I, 16, "contextId:text threadId:text agentId:text? "
                                         "expectedAccountGeneration:u64? expectedOrgId:text?"},
    {"chat_undo_begin_apply_cmd", I, 16, "rowId:text projectId:text "
                                         "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"chat_undo_consume_cmd", I, 16, "rowId:text projectId:text expectedAccountGeneration:u64 "
                                     "expectedOrgId:text?"},
    {"chat_undo_list_cmd", I, 16, "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"chat_undo_mark_applied_cmd", I, 16, "rowId:text projectId:text "
                                          "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"chat_undo_register_cmd", I, 16, "entry:record:ChatUndoEntry expectedAccountGeneration:u64 "
                                      "expectedOrgId:text?"},
    {"chat_undo_restore_board_status_cas_cmd", I, 16, "projectId:text payload:json "
                                                      "expectedAccountGeneration:u64 "
                                                      "expectedOrgId:text?"},
    {"chat_undo_target_gone_cmd", I, 16, "projectId:text action:text payload:json "
                                         "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"creation_undo_fingerprint_cmd", I, 16, "entityKind:text entity:json"},
    {"delete_design_session_log_cmd", I, 16, "projectId:text sessionId:text "
                                             "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"delete_project_chats_cmd", I, 16, "projectId:text"},
    {"design_session_logs_cmd", I, 16, "projectId:text expectedAccountGeneration:u64 "
                                       "expectedOrgId:text?"},
    {"get_chat_images_dir_cmd", I, 16, "contextId:text"},
    {"get_chat_layout_cmd", I, 16, "projectId:text"},
    {"harness_recovery_import_legacy_cmd", I, 16, "contextId:text threadId:text "
                                                  "message:record:Message receiptsDurable:bool "
                                                  "expectedAccountGeneration:u64 "
                                                  "expectedOrgId:text?"},
    {"harness_recovery_list_cmd", I, 16, "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"harness_recovery_mark_receipts_durable_cmd", I, 16, "contextId:text threadId:text "
                                                          "messageId:text "
                                                          "expectedAccountGeneration:u64 "
                                                          "expectedOrgId:text?"},
    {"harness_recovery_remove_cmd", I, 16, "contextId:text threadId:text messageId:text "
                                           "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"load_chat_history", I, 16, "workspaceId:text expectedAccountGeneration:u64? "
                                 "expectedOrgId:text?"},
    {"load_chat_history_thread_cmd", I, 16, "contextId:text threadId:text "
                                            "expectedAccountGeneration:u64? expectedOrgId:text?"},
    {"qa_poll_nav_cmd", I, 16, ""},
    {"qa_report_cmd", I, 16, "status:text line:text detail:text"},
    {"save_chat_history", I, 16, "workspaceId:text messages:list:Message "
                                 "expectedAccountGeneration:u64? expectedOrgId:text?"},
    {"save_chat_history_thread_cmd", I, 16, "contextId:text threadId:text messages:list:json "
                                            "removedIds:texts? expectedAccountGeneration:u64? "
                                            "expectedOrgId:text?"},
    {"save_chat_layout_cmd", I, 16, "projectId:text layout:record:ChatLayout"},
    {"spawn_design_agents_cmd", I, 16, "projectId:text brief:text agentCount:u32? "
                                       "threadId:text? expectedAccountGeneration:u64 "
                                       "expectedOrgId:text? model:text?"},
    {"steer_chat_cmd", I, 16, "requestId:text text:text"},
    {"task_advance_cmd", I, 16, "projectId:text taskId:text expectedAccountGeneration:u64 "
                                "expectedOrgId:text?"},
    {"task_cancel_cmd", I, 16, "projectId:text taskId:text expectedAccountGeneration:u64 "
                               "expectedOrgId:text?"},
    {"task_complete_step_cmd", I, 16, "projectId:text taskId:text stepId:text ok:bool "
                                      "detail:text undoSpec:record:ActionUndoSpec? "
                                      "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"task_create_cmd", I, 16, "projectId:text plan:text sourceMessageId:text? "
                               "sourceThreadId:text? expectedAccountGeneration:u64 "
                               "expectedOrgId:text?"},
    {"task_delete_cmd", I, 16, "projectId:text taskId:text expectedAccountGeneration:u64 "
                               "expectedOrgId:text?"},
    {"task_execution_keys_for_source_cmd", I, 16, "projectId:text sourceMessageId:text "
                                                  "sourceThreadId:text? "
                                                  "expectedAccountGeneration:u64 "
                                                  "expectedOrgId:text?"},
    {"task_interrupt_cmd", I, 16, "projectId:text taskId:text expectedAccountGeneration:u64 "
                                  "expectedOrgId:text?"},
    {"tasks_list_cmd", I, 16, "projectId:text expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"chat_post_message_cmd", T, 16, "post:record:ChatPost expectedAccountGeneration:u64? "
                                     "expectedOrgId:text?"},
    {"chat_stream", T, 16, "@orchestrator @memory request:record:ChatRequest"},

    // 20: Board, asset, review and shot-list commands
    {"add_asset_to_board_cmd", I, 20, "projectId:text filename:text"},
    {"add_board_edge_cmd", I, 20, "projectId:text edge:record:BoardEdge"},
    {"add_board_note_cmd", I, 20, "projectId:text text:text"},
    {"add_board_photo_cmd", I, 20, "projectId:text fileName:text data:bytes"},
    {"add_item_note_cmd", I, 20, "projectId:text itemId:text text:text"},
    {"append_workflow_run_cmd", I, 20, "projectId:text run:record:WorkflowRun"},
    {"batch_delete_items_cmd", I, 20, "projectId:text itemIds:texts"},
    {"batch_update_items_cmd", I, 20, "projectId:text items:list:BoardItem"},
    {"cancel_board_render_cmd", I, 20, "runId:text"},
    {"cleanup_dangling_refs_cmd", I, 20, "projectId:text"},
    {"comments_add_cmd", I, 20, "projectId:text targetType:text targetId:text text:text "
                                "pinX:f64? pinY:f64? annotation:text? parentId:text? "
                                "atTimeS:f64?"},
    {"comments_delete_cmd", I, 20, "projectId:text id:text"},
    {"comments_update_cmd", I, 20, "projectId:text id:text text:text? resolved:bool?"},
    {"delete_board_edge_cmd", I, 20, "projectId:text edgeId:text"},
    {"delete_board_item_cmd", I, 20, "projectId:text itemId:text expectedAccountGeneration:u64 "
                                     "expectedOrgId:text?"},
    {"delete_board_item_if_fingerprint_cmd", I, 20, "projectId:text itemId:text "
                                                    "expectedFingerprint:text "
                                                    "expectedAccountGeneration:u64 "
                                                    "expectedOrgId:text?"},
    {"delete_item_note_cmd", I, 20, "projectId:text itemId:text noteId:text"},
    {"delete_project_asset_cmd", I, 20, "projectId:text filename:text "
                                        "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"delete_workflow_template_cmd", I, 20, "projectId:text templateId:text"},
    {"get_board_references", I, 20, "projectId:text itemIds:texts"},
    {"list_board_images_cmd", I, 20, "projectId:text"},
    {"list_project_assets_cmd", I, 20, "projectId:text"},
    {"list_workflow_runs_cmd", I, 20, "projectId:text limit:usize?"},
    {"list_workflow_templates_cmd", I, 20, "projectId:text"},
    {"looks_graph_load_cmd", I, 20, "projectId:text"},
    {"looks_graph_save_cmd", I, 20, "projectId:text graph:json"},
    {"recommended_workflow_cmd", I, 20, ""},
    {"rename_asset_cmd", I, 20, "projectId:text filename:text newName:text"},
    {"rename_board_item_cmd", I, 20, "projectId:text itemId:text newName:text"},
    {"rename_board_photo_cmd", I, 20, "projectId:text itemId:text newName:text"},
    {"run_board_transform_cmd", I, 20, "@app projectId:text nodeId:text upstreamIds:texts?"},
    {"save_board_cmd", I, 20, "projectId:text boardData:record:Board"},
    {"save_workflow_template_cmd", I, 20, "projectId:text name:text description:text? "
                                          "category:text? nodeIds:texts"},
    {"set_asset_rating_cmd", I, 20, "projectId:text filename:text rating:i64?"},
    {"set_board_status_cmd", I, 20, "projectId:text itemIds:texts status:text? "
                                    "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"update_board_item_cmd", I, 20, "projectId:text item:record:BoardItem"},
    {"user_tags_assign_cmd", I, 20, "projectId:text filenames:texts tagId:text add:bool "
                                    "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"user_tags_create_assign_batch_cmd", I, 20, "projectId:text filename:text names:texts "
                                                 "expectedAccountGeneration:u64 "
                                                 "expectedOrgId:text?"},
    {"user_tags_create_cmd", I, 20, "projectId:text name:text color:text category:text"},
    {"user_tags_delete_cmd", I, 20, "projectId:text id:text"},
    {"user_tags_load_cmd", I, 20, "projectId:text"},
    {"user_tags_unassign_batch_cmd", I, 20, "projectId:text filename:text tagIds:texts "
                                            "expectedAssignmentRevision:u64 "
                                            "expectedAccountGeneration:u64 expectedOrgId:text?"},
    {"user_tags_update_cmd", I, 20, "projectId:text id:text name:text color:text"},
    {"add_board_photo_from_path_cmd", T, 20, "projectId:text path:text"},
    {"auto_tag_asset_cmd", T, 20, "@orchestrator projectId:text filename:text"},
    {"comments_list_cmd", T, 20, "projectId:text"},
    {"import_asset_version_cmd", T, 20, "projectId:text groupRef:text path:text"},
    {"load_board_cmd", T, 20, "projectId:text"},
    {"render_board_node_cmd", T, 20, "@app workspaceId:text nodeId:text runId:text prompt:text "
                                     "engineId:text? params:json? references:texts? "
                                     "promptImprove:bool?"},
    {"set_asset_meta_cmd", T, 20, "projectId:text filename:text tags:texts colors:texts "
                                  "description:text"},
    {"shotlist_ai_draft_cmd", T, 20, "projectId:text brief:text"},
    {"shotlist_export_save_cmd", T, 20, "projectId:text fileName:text data:bytes"},
    {"shotlists_load_cmd", T, 20, "projectId:text"},
    {"shotlists_load_document_cmd", T, 20, "projectId:text"},
    {"shotlists_save_cmd", T, 20, "projectId:text lists:list:Shotlist expectedRevision:text? "
                                  "expectedAccountGeneration:u64 expectedOrgId:text?"},

    // 21: Image generation engines and render runs
    {"gen_run_checkpoint_clear_cmd", I, 21, "projectId:text expectedRunId:text "
                                            "expectedQuoteId:text? "
                                            "expectedAccountGeneration:u64?"},
    {"gen_run_checkpoint_load_cmd", I, 21, "projectId:text expectedAccountGeneration:u64?"},
    {"gen_run_checkpoint_save_cmd", I, 21, "projectId:text checkpoint:json expectedRunId:text? "
                                           "expectedQuoteId:text? "
                                           "expectedAccountGeneration:u64?"},

    // 24: Board and image rendering, look image tools and background removal
    {"run_local_tool", T, 24, "workspaceId:text source:text op:text params:json"},

    // 27: MCP configuration, tool, automation and backend commands
    {"builtin_mcp_tool_browser_cmd", I, 27, "serverId:text"},
    {"cron_delete_cmd", I, 27, "@app id:text"},
    {"cron_get_cmd", I, 27, "id:text"},
    {"cron_list_cmd", I, 27, ""},
    {"cron_patch_cmd", I, 27, "@app id:text patch:record:CronPatchInput"},
    {"cron_runs_cmd", I, 27, "id:text limit:usize?"},
    {"cron_watch_add_cmd", I, 27, "input:record:WatchAddInput"},
    {"cron_watch_list_cmd", I, 27, ""},
    {"fs_list_mounts", I, 27, ""},
    {"fs_remove_mount", I, 27, "id:text"},
    {"list_plugins_cmd", I, 27, ""},
    {"local_shell_audit_log", I, 27, "limit:usize?"},
    {"mcp_resolve_command_cmd", I, 27, "command:text"},
    {"mcp_token_status_cmd", I, 27, "serverId:text"},
    {"read_plugin_skills_cmd", I, 27, "pluginPath:text"},
    {"remove_mcp_server_cmd", I, 27, "serverId:text expectedAccountGeneration:u64"},
    {"save_mcp_server_cmd", I, 27, "server:record:McpServerConfig "
                                   "secretMutations:list:McpSecretMutation "
                                   "expectedAccountGeneration:u64"},
    {"scope_tool_names_cmd", I, 27, ""},
    {"scopes_list_cmd", I, 27, ""},
    {"set_mcp_token_cmd", I, 27, "serverId:text value:text expectedAccountGeneration:u64"},
    {"mcp_call_tool_cmd", T, 27, "serverId:text name:text arguments:json "
                                 "expectedAccountGeneration:u64"},
    {"mcp_list_tools_cmd", T, 27, "serverId:text expectedAccountGeneration:u64"},
    {"test_mcp_server_cmd", T, 27, "url:text"},
    {"test_mcp_transport_cmd", T, 27, "serverId:text expectedAccountGeneration:u64"},

    // 28: Clients and talent
    {"record_generation_outcome_cmd", I, 28, "projectId:text refId:text description:text "
                                             "approved:bool engine:text? improver:text?"},
    {"list_clients", T, 28, "orgId:text?"},

    // 29: Memory engine
    {"memory_list_revisions", I, 29, "clientId:text store:text"},

    // 43: Local machine access: granted folders, apps and shell
    {"fs_add_mount", I, 43, "path:text"},
    {"local_shell_consent_status", I, 43, ""},
    {"local_shell_grant_consent", I, 43, ""},
    {"local_shell_revoke_consent", I, 43, ""},

    // 45: Hooks and automation inbox
    {"hooks_list_cmd", I, 45, ""},
    {"hooks_recent_cmd", I, 45, "limit:usize?"},
    {"hooks_save_cmd", I, 45, "hooks:list:Hook"},

    // 46: Scheduled agent jobs and watches
    {"cron_create_cmd", I, 46, "input:record:CronJobInput"},
    {"cron_run_now_cmd", I, 46, "id:text"},
    {"cron_watch_remove_cmd", I, 46, "id:text? jobId:text?"},

    // 49: Direction, look and image-engine commands
    {"delete_direction_cmd", I, 49, "workspaceId:text id:text expectedAccountGeneration:u64 "
                                    "expectedOrgId:text?"},
    {"delete_direction_if_fingerprint_cmd", I, 49, "workspaceId:text id:text "
                                                   "expectedFingerprint:text "
                                                   "expectedAccountGeneration:u64 "
                                                   "expectedOrgId:text?"},
    {"list_directions_cmd", I, 49, "workspaceId:text"},
    {"list_image_engines_cmd", I, 49, ""},
    {"rename_direction_cmd", I, 49, "workspaceId:text id:text name:text"},
    {"save_direction_from_template_cmd", I, 49, "workspaceId:text name:text basePrompt:text "
                                                "direction:json templateRef:json"},
    {"set_direction_overrides_cmd", I, 49, "workspaceId:text id:text overrides:json?"},
    {"start_comfyui_cmd", I, 49, ""},
    {"comfy_status_cmd", T, 49, "engine:text?"},
    {"compile_direction_cmd", T, 49, "@orchestrator workspaceId:text context:text nameHint:text?"},
    {"composite_layers", T, 49, "workspaceId:text source:text layers:list:LayerSpec"},
    {"describe_asset", T, 49, "workspaceId:text source:text style:text"},
    {"import_carousel_template_cmd", T, 49, "source:text"},
    {"preview_improved_prompt_cmd", T, 49, "workspaceId:text directionId:text mode:text?"},
    {"render_direction_cmd", T, 49, "workspaceId:text directionId:text batch:u32? "
                                    "renderId:text? promptImprove:bool?"},
    {"render_look_cut", T, 49, "workspaceId:text lookId:text? nodeIds:texts? preset:text?"},

    // 50: Generation and delegation services for agent tools
    {"agent_looks_generate_finish", I, 50, "requestId:text saved:texts error:text? engine:text?"},
    {"dispatch_agent_cancel_cmd", I, 50, "runId:text"},

    // 51: Agent command-line backends
    {"backend_cancel_cmd", I, 51, "runId:text"},
    {"backend_run_cmd", T, 51, "backendId:text prompt:text options:record:BackendRunOptions? "
                               "expectedAccountGeneration:u64"},
    {"backend_status_cmd", T, 51, "backendId:text"},
    {"backends_list_cmd", T, 51, ""},

    // 57: Delivery export, direction exports and Frame.io
    {"export_direction", I, 57, "req:record:ExportRequest"},
    {"frameio_connection_status_cmd", I, 57, "expectedAccountGeneration:u64"},
    {"list_exports", I, 57, "workspaceId:text"},

    // 63: Knowledge commands: brand, documents, memory, research and explore
    {"delete_client_documents_cmd", I, 63, "clientId:text docNames:texts"},
    {"delete_fact_cmd", I, 63, "clientId:text key:text"},
    {"digest_client_documents_cmd", I, 63, "clientId:text"},
    {"enqueue_entity_research_cmd", I, 63, "entityId:text instagram:text? tiktok:text? "
                                           "twitter:text? youtube:text? website:text? "
                                           "linkedin:text? facebook:text? "
                                           "expectedAccountGeneration:u64"},
    {"get_brand_input_cmd", I, 63, "clientId:text"},
    {"get_brand_last_error_cmd", I, 63, "clientId:text"},
    {"list_client_documents_cmd", I, 63, "clientId:text"},
    {"memory_compaction_pending", I, 63, "clientId:text expectedAccountGeneration:u64 "
                                         "expectedOrgId:text"},
    {"memory_conflict_dismiss", I, 63, "clientId:text pairKey:text"},
    {"memory_conflicts_pending", I, 63, "clientId:text"},
    {"pin_fact_cmd", I, 63, "clientId:text key:text pinned:bool"},
    {"set_brand_input_cmd", I, 63, "clientId:text input:record:BrandInput"},
    {"set_research_entity_cmd", I, 63, "id:text? expectedAccountGeneration:u64"},
    {"update_profile_fact_cmd", I, 63, "clientId:text fact:record:ProfileFact"},
    {"upsert_profile_fact_cmd", I, 63, "entityId:text key:text value:json"},
    {"add_client_document_cmd", T, 63, "clientId:text fileName:text data:bytes docType:text?"},
    {"add_client_document_from_path_cmd", T, 63, "clientId:text path:text docType:text?"},
    {"add_client_memory_cmd", T, 63, "@orchestrator projectId:text text:text"},
    {"add_client_note_cmd", T, 63, "@orchestrator clientId:text text:text kind:text?"},
    {"analyze_brand_cmd", T, 63, "@app clientId:text input:record:BrandInput "
                                 "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"brain_evicted_facts", T, 63, "clientId:text"},
    {"brain_evicted_facts_ack", T, 63, "clientId:text"},
    {"brain_nudges_cmd", T, 63, "projectId:text text:text palette:texts?"},
    {"brain_recoverable_memories", T, 63, "clientId:text"},
    {"brain_restore_memories", T, 63, "clientId:text ids:texts"},
    {"clear_client_memory_cmd", T, 63, "clientId:text expectedAccountGeneration:u64 "
                                       "expectedOrgId:text"},
    {"client_document_text_cmd", T, 63, "clientId:text docName:text"},
    {"download_client_documents_cmd", T, 63, "clientId:text docNames:texts"},
    {"explore_delete_collection_cmd", T, 63, "id:text"},
    {"explore_delete_saved_search_cmd", T, 63, "id:text"},
    {"explore_export_sync_cmd", T, 63, "orgId:text?"},
    {"explore_flush_mirror_cmd", T, 63, ""},
    {"explore_import_bytes_cmd", T, 63, "data:bytes fileName:text source:text? sourceUrl:text? "
                                        "tags:texts? clientId:text? projectId:text? "
                                        "collectionId:text?"},
    {"explore_import_paths_cmd", T, 63, "paths:texts source:text? sourceUrl:text? tags:texts? "
                                        "clientId:text? projectId:text? collectionId:text?"},
    {"explore_install_pack_cmd", T, 63, "packId:text label:text"},
    {"explore_load_vault_cmd", T, 63, ""},
    {"explore_merge_vault_cmd", T, 63, "vault:record:ExploreVault"},
    {"explore_patch_item_cmd", T, 63, "id:text patch:json"},
    {"explore_queue_mirror_cmd", T, 63, "ids:texts"},
    {"explore_remove_item_cmd", T, 63, "id:text"},
    {"explore_save_vault_cmd", T, 63, "vault:record:ExploreVault"},
    {"explore_upsert_collection_cmd", T, 63, "col:record:ExploreCollection"},
    {"explore_upsert_saved_search_cmd", T, 63, "ss:record:ExploreSavedSearch"},
    {"generate_brand_guidelines_cmd", T, 63, "@memory clientId:text answers:json section:text?"},
    {"ingest_project_memory", T, 63, "@memory projectId:text clientId:text"},
    {"memory_compaction_apply", T, 63, "clientId:text expectedAccountGeneration:u64 "
                                       "expectedOrgId:text expectedEntityCreatedAt:text"},
    {"memory_compaction_dismiss", T, 63, "clientId:text expectedAccountGeneration:u64 "
                                         "expectedOrgId:text expectedEntityCreatedAt:text"},
    {"memory_conflict_apply", T, 63, "clientId:text pairKey:text"},
    {"memory_restore_revision", T, 63, "clientId:text store:text revId:text"},
    {"open_client_document_cmd", T, 63, "@app clientId:text docName:text"},
    {"preview_client_document_cmd", T, 63, "@app clientId:text docName:text"},
    {"rerun_brand_cmd", T, 63, "@app clientId:text input:record:BrandInput mode:text "
                               "focusGaps:texts? expectedAccountGeneration:u64 "
                               "expectedOrgId:text"},
    {"search_client_memory", T, 63, "clientId:text query:text"},
    {"search_content_cmd", T, 63, "query:text scopes:texts"},
    {"semantic_search_cmd", T, 63, "@orchestrator clientId:text query:text topK:usize?"},

    // 64: Media import and export and desktop integration commands
    {"clipboard_write_cmd", I, 64, "@app text:text expectedAccountGeneration:u64? "
                                   "expectedOrgId:text?"},
    {"export_assets_cmd", I, 64, "projectId:text filenames:texts destDir:text"},
    {"get_media_policy_cmd", I, 64, "projectId:text"},
    {"save_user_avatar_cmd", I, 64, "fileName:text data:bytes expectedAccountGeneration:u64"},
    {"set_media_policy_cmd", I, 64, "projectId:text keepLocal:bool"},
    {"attach_file_from_path_cmd", T, 64, "workspaceId:text path:text"},
    {"deliver_gallery_upload_cmd", T, 64, "projectId:text assetFilenames:texts "
                                          "preset:record:DeliveryPreset "
                                          "expectedAccountGeneration:u64 expectedOrgId:text"},
    {"download_image_cmd", T, 64, "workspaceId:text url:text fileName:text?"},
    {"export_delivery_cmd", T, 64, "projectId:text assetFilenames:texts "
                                   "preset:record:DeliveryPreset destDir:text zipStem:text?"},
    {"frameio_download_cmd", T, 64, "projectId:text url:text fileName:text "
                                    "expectedAccountGeneration:u64"},
    {"get_thumbnail_cmd", T, 64, "path:text size:u32?"},
    {"hydrate_asset_cmd", T, 64, "projectId:text filename:text expectedAccountGeneration:u64 "
                                 "expectedOrgId:text"},
    {"import_image_path", T, 64, "workspaceId:text path:text"},
    {"import_media_asset_cmd", T, 64, "workspaceId:text mediaId:text fileName:text? "
                                      "expectedAccountGeneration:u64? "
                                      "expectedProjectCreatedAt:text? "
                                      "expectedIntegrity:record:MediaImportIntegrity?"},
    {"open_external_cmd", T, 64, "@app url:text"},
    {"pick_directory", T, 64, "@app title:text?"},
    {"pick_file", T, 64, "@app title:text filterName:text? extensions:texts?"},
    {"pick_images", T, 64, "@app title:text"},
    {"read_image_data_url", T, 64, "path:text"},
    {"save_image", T, 64, "workspaceId:text fileName:text data:bytes"},
    {"save_image_from_path_cmd", T, 64, "workspaceId:text path:text"},
    {"save_media_from_path_cmd", T, 64, "workspaceId:text path:text"},
    {"save_text_file_cmd", T, 64, "@app content:text title:text fileName:text ext:text"},
    {"share_items_cmd", T, 64, "@app destination:enum:ShareDestination paths:texts"},
    {"video_meta_cmd", T, 64, "path:text"},
    {"video_poster_cmd", T, 64, "path:text"},
    {"video_proxy_cmd", T, 64, "path:text"},

    // 65: Notifications, crash-report consent, update check and first run
    {"add_notification_cmd", I, 65, "kind:text title:text body:text workspaceId:text? "
                                    "expectedAccountGeneration:u64? expectedUserId:text?"},
    {"allow_native_crash_consent_cmd", I, 65, "expectedAccountGeneration:u64 consentLease:text"},
    {"clear_notifications_cmd", I, 65, ""},
    {"list_leftover_installers_cmd", I, 65, ""},
    {"list_notifications_cmd", I, 65, ""},
    {"mark_all_notifications_read_cmd", I, 65, ""},
    {"mark_notification_read_cmd", I, 65, "id:text"},
    {"request_notification_permission_cmd", I, 65, ""},
    {"revoke_native_crash_consent_cmd", I, 65, ""},
    {"send_notification_cmd", I, 65, "@app title:text body:text kind:text? targetId:text?"},
    {"set_window_theme", I, 65, "theme:text"},
    {"show_window_menu", I, 65, "x:f64 y:f64"},
    {"trash_leftover_installers_cmd", I, 65, ""},
    {"append_update_error_log_cmd", T, 65, "msg:text"},
    {"check_app_update_cmd", T, 65, ""},
};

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

constexpr bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
constexpr bool is_alnum(char c) { return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

// A malformed row stops the build: throwing is not a constant expression.
consteval ParamSpec parse_param(std::string_view tok) {
  if (tok == "@app") return {{}, ParamKind::AppHandle, false, {}};
  if (tok == "@orchestrator") return {{}, ParamKind::Orchestrator, false, {}};
  if (tok == "@memory") return {{}, ParamKind::MemoryEngine, false, {}};
  const auto colon = tok.find(':');
  if (colon == std::string_view::npos || colon == 0) throw "parameter without key";
  ParamSpec p;
  p.key = tok.substr(0, colon);
  if (!(p.key[0] >= 'a' && p.key[0] <= 'z')) throw "key must start with a lower-case letter";
  for (char c : p.key)
    if (!is_alnum(c)) throw "key must be camelCase";
  std::string_view type = tok.substr(colon + 1);
  if (type.ends_with('?')) {
    p.optional = true;
    type.remove_suffix(1);
  }
  struct Simple { std::string_view text; ParamKind kind; };
  constexpr Simple simple[] = {
      {"text", ParamKind::Text},   {"bool", ParamKind::Bool},   {"u16", ParamKind::U16},
      {"u32", ParamKind::U32},     {"u64", ParamKind::U64},     {"usize", ParamKind::Usize},
      {"i64", ParamKind::I64},     {"f64", ParamKind::F64},     {"bytes", ParamKind::Bytes},
      {"texts", ParamKind::Texts}, {"json", ParamKind::Json},
  };
  for (const auto& s : simple)
    if (type == s.text) {
      p.kind = s.kind;
      return p;
    }
  struct Named { std::string_view prefix; ParamKind kind; };
  constexpr Named named[] = {
      {"record:", ParamKind::Record}, {"enum:", ParamKind::Enum}, {"list:", ParamKind::List}};
  for (const auto& n : named)
    if (type.starts_with(n.prefix) && type.size() > n.prefix.size()) {
      p.kind = n.kind;
      p.type_name = type.substr(n.prefix.size());
      return p;
    }
  throw "unknown parameter type";
}

// A command as its row reads, with room for the most parameters a command can have.
struct ParsedRow {
  CommandSpec spec;
  std::array<ParamSpec, kMaxParams> params{};
};

consteval ParsedRow parse_row(const Row& row) {
  ParsedRow parsed;
  CommandSpec& spec = parsed.spec;
  spec.name = row.name;
  spec.mode = row.mode;
  spec.subsystem = row.subsystem;
  std::string_view rest = row.params;
  bool keyed_seen = false;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    const std::string_view tok = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    if (tok.empty()) throw "doubled blank in parameters";
    if (spec.param_count == kMaxParams) throw "too many parameters";
    const ParamSpec p = parse_param(tok);
    if (p.injected() && keyed_seen) throw "injected parameters come first";
    keyed_seen = keyed_seen || !p.injected();
    for (std::size_t i = 0; i < spec.param_count; ++i) {
      const ParamSpec& earlier = parsed.params[i];
      if (p.injected() ? earlier.kind == p.kind : earlier.key == p.key) throw "parameter twice";
    }
    parsed.params[spec.param_count++] = p;
  }
  return parsed;
}

consteval std::array<ParsedRow, kCount> parse_rows() {
  std::array<ParsedRow, kCount> table{};
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::string_view name = kRows[i].name;
    if (name.size() < kMinCommandName || name.size() > kMaxCommandName) throw "name length";
    for (char c : name)
      if (!is_lower_or_digit(c) && c != '_') throw "name must be snake_case";
    table[i] = parse_row(kRows[i]);
  }
  for (std::string_view name : kOffLoop) {
    bool found = false;
    for (auto& row : table)
      if (row.spec.name == name) {
        if (row.spec.mode != Mode::Immediate) throw "only an immediate command runs off the loop";
        row.spec.off_loop = true;
        found = true;
      }
    if (!found) throw "off-loop command not in the table";
  }
  for (const auto& [name, key] : kOwnCapTexts) {
    bool found = false;
    for (auto& row : table) {
      if (row.spec.name != name) continue;
      for (std::size_t i = 0; i < row.spec.param_count; ++i) {
        ParamSpec& p = row.params[i];
        if (p.key != key) continue;
        if (p.kind != ParamKind::Text) throw "an own-cap argument is a text";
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
  std::size_t at = 0;
  for (const ParsedRow& row : kParsed)
    for (std::size_t i = 0; i < row.spec.param_count; ++i) params[at++] = row.params[i];
  return params;
}();

constexpr std::array<CommandSpec, kCount> kTable = [] {
  std::array<CommandSpec, kCount> table{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    table[i] = kParsed[i].spec;
    table[i].param_data = kParams.data() + at;
    at += table[i].param_count;
  }
  return table;
}();

constexpr bool shorter_or_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Table positions ordered by name length, then by bytes: each length is one contiguous run,
// searched by bisection.
constexpr std::array<std::uint16_t, kCount> kByName = [] {
  std::array<std::uint16_t, kCount> order{};
  std::iota(order.begin(), order.end(), std::uint16_t{0});
  std::sort(order.begin(), order.end(), [](std::uint16_t a, std::uint16_t b) {
    return shorter_or_before(kTable[a].name, kTable[b].name);
  });
  return order;
}();

// kRunStart[n] .. kRunStart[n + 1] is the run of names of n bytes within kByName.
constexpr std::array<std::uint16_t, kMaxCommandName + 2> kRunStart = [] {
  std::array<std::uint16_t, kMaxCommandName + 2> start{};
  std::size_t pos = 0;
  for (std::size_t len = 0; len <= kMaxCommandName + 1; ++len) {
    start[len] = static_cast<std::uint16_t>(pos);
    while (pos < kCount && kTable[kByName[pos]].name.size() == len) ++pos;
  }
  return start;
}();

constexpr bool names_unique() {
  for (std::size_t i = 1; i < kCount; ++i)
    if (kTable[kByName[i - 1]].name == kTable[kByName[i]].name) return false;
  return true;
}

constexpr std::size_t count_if_row(bool (*pred)(const CommandSpec&)) {
  std::size_t n = 0;
  for (const auto& c : kTable) n += pred(c) ? 1 : 0;
  return n;
}

static_assert(kCount == 375);
static_assert(names_unique());
static_assert(count_if_row([](const CommandSpec& c) { return c.mode == Mode::Immediate; }) == 245);
static_assert(count_if_row([](const CommandSpec& c) { return c.name.ends_with("_cmd"); }) == 311);

}  // namespace

std::span<const CommandSpec> command_table() noexcept { return kTable; }

const CommandSpec* find_command(std::string_view name) noexcept {
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return nullptr;
  std::size_t lo = kRunStart[name.size()];
  std::size_t hi = kRunStart[name.size() + 1];
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const CommandSpec& candidate = kTable[kByName[mid]];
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
  return static_cast<std::size_t>(&spec - kTable.data());
}

std::string param_text(const ParamSpec& p) {
  if (p.injected()) return {};
  std::string out(p.key);
  out += ':';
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
    case ParamKind::Record: out += "record:"; break;
    case ParamKind::Enum: out += "enum:"; break;
    case ParamKind::List: out += "list:"; break;
    case ParamKind::AppHandle:
    case ParamKind::Orchestrator:
    case ParamKind::MemoryEngine: break;
  }
  out += p.type_name;
  if (p.optional) out += '?';
  return out;
}

std::string command_list_text() {
  std::vector<const CommandSpec*> specs;
  for (const CommandSpec& spec : command_table()) specs.push_back(&spec);
  std::sort(specs.begin(), specs.end(),
            [](const CommandSpec* a, const CommandSpec* b) { return a->name < b->name; });
  std::string out;
  for (const CommandSpec* spec : specs) {
    out += spec->name;
    for (const ParamSpec& p : spec->params()) {
      if (p.injected()) continue;
      out += ' ';
      out += param_text(p);
    }
    out += '\n';
  }
  return out;
}

namespace {

// Levenshtein distance, one row of the table at a time.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> closest_command_names(std::string_view name) {
  // Longer than any command by this much, nothing can be within reach: no table walk.
  if (name.empty() || name.size() > kMaxCommandName * 2) return {};
  std::vector<std::pair<std::size_t, std::string_view>> near;
  for (const CommandSpec& spec : command_table()) {
    const std::size_t d = edit_distance(name, spec.name);
    if (d == 0 || d * 3 > std::max(name.size(), spec.name.size())) continue;
    near.emplace_back(d, spec.name);
  }
  std::sort(near.begin(), near.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < near.size() && i < 3; ++i) out.emplace_back(near[i].second);
  return out;
}

}  // namespace zorv::app
