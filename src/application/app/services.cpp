#include "app/services.hpp"

#include <nlohmann/json.hpp>

#include "account/quiescing.hpp"
#include "account/secret_purge.hpp"
#include "account/secret_store.hpp"
#include "agent/agent_stream.hpp"
#include "agent/agent_tool_layer.hpp"
#include "agent/turn_memory_hooks.hpp"
#include "agent/tool_surface.hpp"
#include "agent/turn_tools.hpp"
#include "agent_gen/looks_generate.hpp"
#include "app/account_commands.hpp"
#include "app/action_journal_guards.hpp"
#include "app/local_machine_handlers.hpp"
#include "app/adapter_commands.hpp"
#include "app/agent_store_commands.hpp"
#include "app/asset_commands.hpp"
#include "app/avatar_commands.hpp"
#include "app/backend_commands.hpp"
#include "app/desktop_commands.hpp"
#include "app/intake_commands.hpp"
#include "app/media_commands.hpp"
#include "app/board_commands.hpp"
#include "app/brand_commands.hpp"
#include "app/board_photo_commands.hpp"
#include "canvas_tools/canvas_handlers.hpp"
#include "app/brain_context.hpp"
#include "app/chat_aux_commands.hpp"
#include "app/chat_commands.hpp"
#include "app/chat_panel_commands.hpp"
#include "app/chat_stream.hpp"
#include "app/chat_sync_services.hpp"
#include "app/chat_turn_admission.hpp"
#include "app/client_commands.hpp"
#include "app/crash_consent_commands.hpp"
#include "crash_report/crash_privacy.hpp"
#include "app/cron_commands.hpp"
#include "app/design_session_admission.hpp"
#include "app/exec_sandbox_seam.hpp"
#include "app/explore_commands.hpp"
#include "app/first_run_commands.hpp"
#include "app/delivery_commands.hpp"
#include "app/direction_commands.hpp"
#include "app/direction_render_commands.hpp"
#include "app/dispatcher.hpp"
#include "app/document_commands.hpp"
#include "app/gen_checkpoint_commands.hpp"
#include "app/image_engine_commands.hpp"
#include "app/image_tagging.hpp"
#include "app/looks_tool_commands.hpp"
#include "app/hooks_commands.hpp"
#include "app/looks_workflow_commands.hpp"
#include "app/mcp_config_commands.hpp"
#include "app/mcp_config_transaction.hpp"
#include "app/mcp_tool_commands.hpp"
#include "app/media_sync_services.hpp"
#include "backends/run_registry.hpp"
#include "brain_sync/reembed.hpp"
#include "carousel_templates/render.hpp"
#include "cron/job_ops.hpp"
#include "cron/scheduler.hpp"
#include "cron/watches.hpp"
#include "brain_sync/remote.hpp"
#include "brain_sync/seam.hpp"
#include "app/memory_commands.hpp"
#include "app/node_render_commands.hpp"
#include "app/notification_commands.hpp"
#include "app/org_commands.hpp"
#include "app/planner_commands.hpp"
#include "app/plugin_commands.hpp"
#include "app/project_commands.hpp"
#include "app/provider_key_commands.hpp"
#include "app/registry_commands.hpp"
#include "app/research_commands.hpp"
#include "app/review_commands.hpp"
#include "app/scope_commands.hpp"
#include "app/search_commands.hpp"
#include "app/seam_check.hpp"
#include "app/server_commands.hpp"
#include "app/settings_commands.hpp"
#include "app/window_commands.hpp"
#include "app/shotlist_commands.hpp"
#include "app/sign_in_commands.hpp"
#include "app/startup.hpp"
#include "app/sync_commands.hpp"
#include "app/trash_commands.hpp"
#include "app/usage_commands.hpp"
#include "app/video_commands.hpp"
#include "app/workspace_commands.hpp"
#include "chat/general_history.hpp"
#include "clients/brain_context.hpp"
#include "clients/documents.hpp"
#include "clients/outcomes.hpp"
#include "chat_sync/deferred.hpp"
#include "chat_sync/journals.hpp"
#include "chat_sync/outbox.hpp"
#include "chat_sync/side_files.hpp"
#include "media_sync/context.hpp"
#include "media_tools/cron_tools.hpp"
#include "media_tools/generate.hpp"
#include "media_tools/install.hpp"
#include "media_sync/drain.hpp"
#include "media_sync/pull_apply.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/log.hpp"
#include "design/design_sessions.hpp"
#include "directions/directions_store.hpp"
#include "exports/install.hpp"
#include "fonts/fontdb.hpp"
#include "frameio/frameio.hpp"
#include "hooks/hook_registry.hpp"
#include "llm/client.hpp"
#include "llm/hosted.hpp"
#include "llm/hosted_turn.hpp"
#include "looks/looks_planner_handlers.hpp"
#include "looks/render_look_tool.hpp"
#include "mcp_custom/quiescing.hpp"
#include "memory/brain_events.hpp"
#include "memory/brain_ops.hpp"
#include "memory/client_outcomes.hpp"
#include "memory/engine.hpp"
#include "memory/feed.hpp"
#include "memory/learning_context.hpp"
#include "memory/profile.hpp"
#include "node_graph/board_run_walk.hpp"
#include "node_graph/node_tools.hpp"
#include "notifications/notifications.hpp"
#include "orchestrator/chat_sinks.hpp"
#include "orchestrator/design_model_context.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/run_signals.hpp"
#include "orchestrator/running_turns.hpp"
#include "migrate/migrate.hpp"
#include "explore_vault/remote_apply.hpp"
#include "explore_vault/repairs.hpp"
#include "explore_vault/relocate.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "explore_vault/vault_files.hpp"
#include "planner/migration.hpp"
#include "planner/remote_apply.hpp"
#include "planner/sync_intents.hpp"
#include "platform/child_records.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/stored_renders.hpp"
#include "registry/entity_recovery.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "registry/orgs.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "registry/purge.hpp"
#include "registry/registry_cache.hpp"
#include "registry/startup_repairs.hpp"
#include "registry/store_migrations.hpp"
#include "registry/trash.hpp"
#include "research/monid.hpp"
#include "store/change_intents.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/mode_narrowing.hpp"
#include "store/fsutil_upkeep.hpp"
#include "store/identity.hpp"
#include "store/outside_scratch.hpp"
#include "store/scratch.hpp"
#include "store/temp_intents.hpp"
#include "subagents/main_agent_classifier.hpp"
#include "subagents/session_start.hpp"
#include "subagents/sessions_left_running.hpp"
#include "sync/config.hpp"
#include "sync/pulled_documents.hpp"
#include "sync/push.hpp"
#include "sync/registry_journal.hpp"
#include "sync/row_quarantine.hpp"
#include "sync/services.hpp"
#include "task_plans/task_file_store.hpp"
#include "sync_engine/live_supervisor.hpp"
#include "sync_engine/slots.hpp"
#include "sync_engine/sync_loop.hpp"
#include "tasks/task_store.hpp"
#include "tools/agent_surface.hpp"
#include "tools/catalogs.hpp"
#include "undo/chat_undo.hpp"
#include "usage/activity_log.hpp"
#include "watchers/watchers.hpp"
#include "usage/neighbours.hpp"
#include "workspace/home_migration.hpp"
#include "workspace/neighbour_services.hpp"
#include "workspace/openrouter_ownership.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

// The project store reports failures by throwing; the slots answer them as values.
template <class F> auto catching(F&& f) -> std::expected<decltype(f()), AppError> {
  try {
    return f();
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
}

// ---- The client brains' slots: brain blocks, lessons, verdicts and references ----

template <class T> T brain_answer_or_throw(std::expected<T, AppError> value) {
  if (!value) throw std::move(value.error());
  return std::move(*value);
}

class ClientBrainOutcomes final : public client_outcomes::OutcomeHook {
 public:
  void clear_outcome(std::string_view client_id, std::string_view reference) override {
    if (auto done = ::zorv::clients::clear_outcome(client_id, reference); !done)
      throw std::move(done.error());
  }
  // Board verdicts carry no generation details.
  void record_outcome_meta(std::string_view client_id, std::string_view reference,
                           std::string_view description, bool approved) override {
    (void)brain_answer_or_throw(::zorv::clients::record_outcome_meta(
        client_id, reference, description, approved, std::nullopt));
  }
  void record_reference(std::string_view client_id, std::string_view file_name,
                        std::string_view description,
                        const std::vector<std::string>& tags) override {
    (void)brain_answer_or_throw(
        ::zorv::clients::record_reference(client_id, file_name, description, tags));
  }
  std::string learning_digest(std::string_view client_id, std::string_view project_id) override {
    std::optional<std::string> project;
    if (!project_id.empty()) project = std::string(project_id);
    return ::zorv::clients::learning_digest(client_id, project);
  }
};

}  // namespace

// The pull places pulled media through media sync, applies pulled brain operations through
// brain sync, and drains media sync's uploads in a sync pass.
void install_sync_engine_slots() {
  sync_engine::Slots slots = sync_engine::slots();
  slots.media = [](const sync::SyncConfig& config, const http::Client& client,
                   std::string_view workspace_id, const sync::RemoteChange& change) {
    return media_sync::apply_media_change(
        media_sync::SyncConfig{config.base_url, config.token, config.account_generation}, client,
        workspace_id, change.entity_id, change.op, change.payload);
  };
  slots.brain_op = &brain_sync::apply_remote_op;
  slots.brain_op_run = &brain_sync::apply_remote_ops;
  slots.drain_media_uploads.has_pending_uploads = [](std::string_view workspace_id) {
    return media_sync::has_pending_uploads(workspace_id);
  };
  slots.drain_media_uploads.drain_pending_uploads = [](const sync::SyncConfig& config,
                                                       std::string_view workspace_id) {
    return media_sync::drain_pending_uploads(
        media_sync::SyncConfig{config.base_url, config.token, config.account_generation},
        workspace_id);
  };
  (void)sync_engine::set_slots(std::move(slots));

  // The planner's write-ahead intents: replayed by the drain, the pull and sync_now_cmd, and
  // asked by the pull's pending-change checks; and the apply of pulled planned posts. Other
  // members are kept.
  sync::StoreIntentSlots stores = sync::store_intent_slots();
  stores.planner = &planner::reconcile_sync_intents_at;
  stores.planner_has_pending_intent = &planner::has_pending_sync_intent;
  stores.planner_has_pending_project_intent = &planner::has_pending_project_sync_intent;
  // Pulled planned posts: a payload that does not read as a post is skipped (answers false).
  stores.planner_apply_remote_upsert_checked = [](std::string_view workspace_id,
                                                  const nlohmann::json& payload,
                                                  const std::function<void()>& check) {
    const planner::PayloadHas has = planner::PayloadHas::of(payload);
    std::optional<planner::PlannedPost> post;
    try {
      post = planner::read_post(payload);
    } catch (const AppError&) {
      return false;
    }
    return planner::apply_remote_upsert_checked(workspace_id, std::move(*post), has, check);
  };
  stores.planner_apply_remote_delete_checked = &planner::apply_remote_delete_checked;
  // The explore vault's shared collections: intents left by a commit that could not publish are
  // handed over by the same passes; a journal that does not read makes the bootstrap questions
  // throw, which the bootstrap's checks turn into their refusal.
  stores.explore = &explore::reconcile_sync_intents_at;
  stores.explore_has_pending_intent = &explore::has_any_pending_sync_intent;
  stores.explore_sync_state_pending = &explore::has_any_pending_sync_intent;
  stores.explore_has_pending_collection_intent = [](std::string_view workspace_id, std::string_view entity_id) {
    return explore::has_pending_sync_intent(workspace_id, entity_id);
  };
  // Pulled shared collections are merged into the vault, and their items' paths point at the
  // files media sync delivers into the organisation's shared folder.
  stores.explore_apply_change_checked = &explore::apply_change_checked;
  stores.explore_shared_blob_path = &explore::shared_blob_path;
  (void)sync::set_store_intent_slots(std::move(stores));
}

void install_cron_tool_ops() {
  first_party_mcp::cron_tools::CronOps ops;
  ops.create_job = &cron::create_job;
  ops.get_job = &cron::get_job;
  ops.list_jobs = &cron::list_jobs;
  ops.job_runs = &cron::job_runs;
  ops.patch_job = &cron::patch_job;
  ops.delete_job = &cron::delete_job;
  ops.run_now = &cron::run_now;
  ops.watch_add = &cron::watch_add;
  ops.list_watches = &cron::list_watches;
  ops.watch_remove = &cron::watch_remove;
  first_party_mcp::cron_tools::set_cron_ops(std::move(ops));
}

void install_client_brain_services() {
  BrainContextSources sources;
  sources.assemble_context_scoped = [](const std::string& client_id, const std::string& query,
                                       const std::optional<std::string>& project_id) {
    return brain_answer_or_throw(
        ::zorv::clients::assemble_context_scoped(client_id, query, project_id));
  };
  sources.assemble_context_as = [](const std::string& entity_id, const std::string& name,
                                   const std::string& kind_label, std::size_t budget,
                                   const std::string& query,
                                   const std::optional<std::string>& project_id) {
    return brain_answer_or_throw(::zorv::clients::assemble_context_as(
        entity_id, name, kind_label, budget, query, project_id));
  };
  (void)set_brain_context_sources(std::move(sources));

  agent::TurnMemoryHooks hooks;
  // The lesson's polarity ("do", "dont") is its kind; a blank lesson only withdraws the row.
  hooks.record_lesson = [](std::string_view client_id, std::string_view lesson_id,
                           std::string_view polarity,
                           std::string_view text) -> std::expected<void, AppError> {
    auto recorded = ::zorv::clients::record_lesson(client_id, lesson_id, polarity, text);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return {};
  };
  (void)agent::set_turn_memory_hooks(std::move(hooks));

  (void)client_outcomes::install(std::make_shared<ClientBrainOutcomes>());
}

namespace {

// The settings services and the project store's neighbours.
void install_settings_and_registry_slots() {
  workspace::install_settings_services();
  // The settings watcher knows the application's own saves from the first one on, also before
  // its threads start.
  workspace::set_note_own_settings_write(&watchers::note_own_settings_write);

  // Sync serves the field-stamp lock and its replay; members left null keep the store's own.
  registry::Neighbours rn = sync::registry_services();
  // The action journal and the turn recovery store guard registry saves.
  rn.guards = journal_transition_guards();
  rn.chat_undo = undo::chat_undo::purge_rows();
  // Saved media becomes an upload intent of media sync.
  rn.uploads = media_sync_uploads();
  registry::set_neighbours(std::move(rn));
}

// The sync slots, the task store, the chat store's neighbours, the design sessions and the
// client brains.
void install_sync_and_store_slots() {
  // Pulled documents, items and feedback go to their stores through these.
  (void)sync::set_pulled_appliers(sync::pulled_store_appliers());
  install_media_sync_services(nullptr);
  install_sync_engine_slots();

  // The task commands and design sessions reach the projects' task files.
  tasks::task_store::set_store(std::make_shared<task_plans::FileTaskStore>());

  // The chat store queues its changes through the sync engine's outbox.
  chat_sync::ChatSyncNeighbours cn;
  cn.outbox = chat_sync::sync_outbox();
  chat_sync::set_neighbours(std::move(cn));
  install_chat_sync_services();  // posting's turn-memory hook
  // Thread-index rows and document books that a write left owed are finished by the start-up
  // intent pass through these.
  chat_sync::install_side_file_publisher();
  clients::install_document_book_publisher();
  design::design_sessions::install_design_session_seams();
  install_client_brain_services();
}

// What the workspace reads of the registry, the brains and the directions.
void install_workspace_neighbours() {
  workspace::NeighbourServices ws;
  ws.load_registry = [] { return catching([] { return registry::load_registry(); }); };
  ws.load_registry_current = [] {
    return catching([] { return registry::load_registry_current(); });
  };
  ws.list_projects = [](const std::optional<std::string>& org) {
    return catching([&] {
      return *registry::list_projects(org ? std::optional<std::string_view>(*org) : std::nullopt);
    });
  };
  ws.get_project = [](const std::string& id) {
    return catching([&] { return registry::get_project(id); });
  };
  ws.lock_registry_ownership = []() -> std::shared_ptr<void> {
    return std::make_shared<registry::RegistryOwnership>(registry::lock_registry_ownership());
  };
  // The scope tool-name list: the built-in tools that have a tool-class row.
  ws.list_implemented_tools =
      [](const std::string& server_id) -> workspace::Fallible<std::vector<std::string>> {
    auto tools = first_party_mcp::list_implemented_tools(server_id);
    if (!tools) return std::unexpected(std::move(tools.error()));
    std::vector<std::string> names;
    for (auto& tool : *tools) names.push_back(std::move(tool.name));
    return names;
  };
  // The home digest's "Recent memory" and "Profile:" lines.
  ws.read_memory_feed = [](const std::string& client_id) {
    return memory::read_memory_feed(client_id);
  };
  ws.load_profile = [](const std::string& client_id) { return memory::load_profile(client_id); };
  // The home digest's "Brain documents:" line, in the listing's order.
  ws.list_client_documents =
      [](const std::string& client_id) -> workspace::Fallible<std::vector<std::string>> {
    auto listed = ::zorv::clients::list_client_documents(client_id);
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<std::string> names;
    names.reserve(listed->size());
    for (auto& doc : *listed) names.push_back(std::move(doc.name));
    return names;
  };
  ws.list_directions = [](const std::string& project_id)
      -> workspace::Fallible<std::vector<workspace::DirectionSummary>> {
    return catching([&] {
      std::vector<workspace::DirectionSummary> out;
      for (const directions_store::DirectionArtifact& look :
           directions_store::list_directions(project_id))
        out.push_back({look.name, look.renders.size()});
      return out;
    });
  };
  workspace::install_neighbour_services(std::move(ws));
  registry::route_image_intake_uploads();
}

// The usage ledgers' neighbours, the account transition's services and the usage commands'
// settings and key.
void install_usage_and_account_services() {
  usage::Neighbours un;
  un.active_org_id = [] { return workspace::active_org_in(fsutil::data_root()); };
  un.current_user = [] {
    const identity::User u = identity::current_user();
    return usage::Actor{u.id, u.name};
  };
  un.local_account_owner = [] { return identity::local_account_owner(); };
  un.list_projects = [](const std::string& org) {
    return catching([&] { return *registry::list_projects(std::string_view(org)); });
  };
  usage::set_neighbours(std::move(un));
  account::TransitionServices ts;
  ts.get_settings = [] { return workspace::get_settings(); };
  ts.save_settings = [](const types::Settings& s) { return workspace::save_settings(s); };
  ts.save_settings_clearing_openrouter_sources = [](const types::Settings& s) {
    return workspace::save_settings_clearing_openrouter_sources(s);
  };
  ts.list_orgs = [] { return catching([] { return registry::list_orgs(); }); };
  // The last parsed registry belongs to the account whose data it came from.
  ts.drop_account_caches = [] { registry::forget_registry_cache(); };
  account::set_transition_services(std::move(ts));
  UsageCommandHooks uh;  // members left empty keep the defaults
  uh.get_settings = [] { return workspace::get_settings(); };
  uh.get_api_key = [] { return account::get_api_key(); };
  set_usage_command_hooks(std::move(uh));
}

void install_account_quiescing() {
  // Account transitions stop the old account's managed child runs and agent turns, the pooled
  // MCP requests (the epoch advances), its Frame.io operations and its design sessions, and
  // delete the configured MCP servers' secrets.
  account::QuiescingSteps qs;
  qs.terminate_backend_runs = [](std::uint64_t generation) -> account::TransitionStatus {
    // The managed child runs first: when one cannot be stopped, the transition ends here,
    // before any credential is purged.
    if (auto stopped = backends::terminate_runs_for_account_transition(generation); !stopped)
      return std::unexpected(std::move(stopped.error()));
    return orchestrator::stop_running_turns_before(generation);
  };
  qs.cancel_frameio_operations = [] { return frameio::cancel_all_for_account_transition(); };
  qs.terminate_design_sessions = [](std::uint64_t generation) -> account::TransitionStatus {
    auto stopped = subagents::terminate_sessions_for_account_transition(generation);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    return {};
  };
  mcp_custom::fill_quiescing_steps(qs);
  qs.recover_pending_mcp_config_transaction = [] {
    return recover_pending_mcp_config_transaction();
  };
  account::set_quiescing_steps(std::move(qs));
  // The turns are told as soon as the generation moves, not only once the transition has
  // waited for the open writes: a tool of a turn may hold one while it waits.
  account_boundary::set_generation_published_hook(&orchestrator::cancel_running_turns_before);
}

// The hosted model slots, the chat readers and feeds, learning and the brain's events.
void install_model_and_chat_slots() {
  // The hosted proxy is open to a signed-in sync session, and called with its server and token.
  llm::set_sync_config_slot([]() -> std::optional<llm::HostedSession> {
    std::optional<sync::SyncConfig> config = sync::config();
    if (!config) return std::nullopt;
    return llm::HostedSession{std::move(config->base_url), std::move(config->token)};
  });
  llm::set_hosted_chat_turn_slot(&llm::hosted_chat_turn);
  // Readers of a context's chat below the thread store read its thread "general".
  chat::set_general_history_reader([](std::string_view context_id) {
    return catching([&] { return chat_sync::load_general_messages(context_id); });
  });
  // The chat turn's tool-call events reach the agent action feed; learning routes its model
  // like a design session of the chat, hosted through the sync server while signed in.
  orchestrator::set_chat_action_feed(&agent::agent_stream::emit_action);
  // Its action events name the nodes, page and item of each call as the sub-agents read them.
  agent::agent_stream::set_call_classifier(&subagents::main_agent_call_class);
  memory::LearningServices ls;
  ls.route_model = [](const std::optional<std::string>& chosen, std::string_view request,
                      llm::Provider provider) {
    return orchestrator::DesignModelContext{chosen}.route_model(request, provider);
  };
  ls.hosted_base_url = []() -> std::optional<std::string> {
    std::optional<sync::SyncConfig> cfg = sync::config();
    if (!cfg) return std::nullopt;
    return std::move(cfg->base_url);
  };
  memory::set_learning_services(std::move(ls));
  // The brain's events (facts set aside, proposals) reach the windows through the application
  // handle once the shell has one.
  (void)memory::set_brain_event_emitter([](std::string_view event, const nlohmann::json& payload) {
    auto app = orchestrator::run_signals::app_handle();
    if (!app) return false;
    app->emit(event, payload);
    return true;
  });
}

}  // namespace

void install_services() {
  install_settings_and_registry_slots();
  install_sync_and_store_slots();
  install_workspace_neighbours();
  install_usage_and_account_services();
  install_account_quiescing();
  install_model_and_chat_slots();
  // The project inventory of the agent's prompt lists the stored shot lists and counts the
  // explore vault's items.
  install_shotlist_surface_source();
  install_explore_surface_source();
}

namespace {

// The managed state's engines: the memory engine and the orchestrator with the turn's tools,
// their one model client, the sign-in runtime, the brain's operation log and its re-embedding.
void install_managed_engines(shell::Application& app, Context& context) {
  if (!context.memory_engine) context.memory_engine = std::make_shared<memory::MemoryEngine>();
  if (!context.orchestrator) {
    auto turns = std::make_shared<orchestrator::Orchestrator>();
    turns->set_tool_layer(agent::agent_tool_layer());
    // The turn's tools: the tool set and the concurrent tool rounds.
    turns->set_turn_tool_slot(
        agent::agent_turn_tool_slot(turn_tool_services(&app.handle().runtime()->blocking())));
    context.orchestrator = std::move(turns);
  }
  // The memory engine's own chat calls go through the process's one model client.
  std::static_pointer_cast<memory::MemoryEngine>(context.memory_engine)
      ->set_llm_client(
          std::static_pointer_cast<orchestrator::Orchestrator>(context.orchestrator)->llm_shared());
  install_sign_in_runtime(app.handle().runtime());
  // The brain's writers announce their changes through the operation log (tests of single
  // services keep the stand-in, or their own recording of the calls).
  memory::install_brain_ops(brain_sync::make_brain_ops());
  // Pulled and restored items are embedded one at a time on the blocking pool.
  if (runtime::Runtime* rt = app.handle().runtime()) {
    brain_sync::install_reembed_runner(
        {[rt](std::move_only_function<void()> job) { return rt->blocking().spawn(std::move(job)); },
         rt->shutdown_token()});
  }
}

// The built-in servers' tool handlers with the seams they reach, and the dialogs of the usage
// and settings commands.
void install_tool_handlers(shell::Application& app) {
  // The agent-surface tools of the built-in servers.
  first_party_mcp::install_agent_surface_handlers();
  // The workflow-graph tools of the canvas server.
  node_graph::install_node_graph_handlers();
  // Images that board runs store are tagged like any other new project image.
  node_graph::set_board_image_tagger(&tag_and_learn);
  // ... and so are the images of owned Look renders and the outputs of the generate tool.
  registry::set_render_tagger(&tag_and_learn);
  // The design and canvas tools of the built-in servers.
  canvas_tools::install_design_canvas_handlers();
  // The export tools of the built-in servers.
  first_party_mcp::install_export_handlers();
  // The Looks, shot-list, planner and carousel tools of the design server.
  looks::install_looks_planner_carousels_handlers();
  // The media, catalog, inspiration, brain and cron tools of the built-in servers.
  first_party_mcp::install_media_tools_handlers();
  // ... the cron tools among them call the scheduler's operations.
  install_cron_tool_ops();
  // The granted-folder tools (zorv-fs) and the local shell of the local-machine family.
  install_local_machine_handlers();
  // Their agent-team tools admit design sessions as the spawn command does, and both run
  // the sessions they start through the design session driver.
  install_design_session_admission();
  install_design_session_start();
  // The coding-agent dispatch of the canvas server's tool.
  install_coding_agent_dispatch();
  // The execute tools of the media and canvas servers run scripts in the sandbox worker.
  install_exec_sandbox_seam();
  // The save dialog of the activity export is the shell's, answered as the call's client
  // scripted it.
  UsageCommandHooks uh;
  uh.save_dialog = [dialogs = app.handle().dialogs()](const Args& args,
                                                      const shell::DialogRequest& request) {
    return ask_dialog(*dialogs, request, *args.call().dialogs());
  };
  set_usage_command_hooks(std::move(uh));
  set_settings_dialog([dialogs = app.handle().dialogs()](const Args& args,
                                                       const shell::DialogRequest& request) {
    shell::DialogScript none;
    return ask_dialog(*dialogs, request, args.call().dialogs() ? *args.call().dialogs() : none);
  });
}

// The data migrations: the legacy copy, the start-up repairs, the workspaces and organisations.
void add_migration_hooks(StartupHooks& hooks) {
  hooks.migrate_identity = []() -> StepStatus { return migrate::migrate_default_data_root(); };
  // Every data repair in its order, the owner adoption.
  hooks.run_startup_migration = [] {
    migrate::migrations::RepairSlots slots;
    slots.explore_item_paths = [](const std::filesystem::path& root, std::span<const std::filesystem::path> legacy) {
      explore::run_item_path_placement(root, legacy);
    };
    slots.planner_per_project = [](const std::filesystem::path& root) { planner::run_per_project_migration(root); };
    slots.explore_per_project = [](const std::filesystem::path& root) { explore::run_per_project_migration(root); };
    // Returns at once; start-up ends it on every way out of the run.
    slots.explore_color_backfill = [](const std::filesystem::path& root) { explore::run_color_embed_backfill(root); };
    migrate::run_startup_migration(slots);
  };
  hooks.migrate_old_workspaces = []() -> StepStatus {
    if (auto r = catching([] { return registry::migrate_old_workspaces(); }); !r)
      return std::unexpected(std::move(r.error()));
    return {};
  };
  hooks.migrate_orgs = []() -> StepStatus {
    try {
      registry::migrate_orgs();
      return {};
    } catch (const AppError& e) {
      return std::unexpected(e);
    }
  };
}

// The command families, the background services and the handles they keep, the rendering
// warm-ups.
void add_background_service_hooks(StartupHooks& hooks) {
  hooks.register_command_handlers = [](Dispatcher& d) { register_command_families(d); };
  // Keeps the handle through which the sync code reaches the front end and starts the sync loop.
  hooks.spawn_sync = [](const shell::AppHandle& app) {
    sync_engine::spawn(app);
    // Media sync's background drains run on the worker pool and stop with the runtime.
    install_media_sync_services(app.runtime());
  };
  // One live socket per joined workspace, kept by the supervisor until the runtime shuts down.
  hooks.spawn_live_socket = [](const shell::AppHandle& app) { ws_client::spawn(app); };
  // The automation inbox and the settings watcher, two threads for the life of the process.
  hooks.spawn_watchers = [](const shell::AppHandle& app) { watchers::spawn(app); };
  // The Looks page's hosted generations go out through this handle.
  hooks.set_agent_gen_app_handle = [](const shell::AppHandle& app) { agent_gen::set_app_handle(app); };
  hooks.set_hooks_app_handle = [](const shell::AppHandle& app) { zorv::hooks::set_app_handle(app); };
  // After the hooks' handle: the fires' turns fire hooks. Ticks on the runtime's timers, fires
  // on its worker pool.
  hooks.start_scheduler = [](const shell::AppHandle& app) {
    runtime::Runtime* rt = app.runtime();
    if (!rt) return;
    // Each fire's turn: a model client of its own, the tools of the application's turns.
    cron::start(*rt, [rt]() -> std::shared_ptr<const orchestrator::Orchestrator> {
      auto turns = std::make_shared<orchestrator::Orchestrator>(std::make_shared<const llm::LlmClient>());
      turns->set_tool_layer(agent::agent_tool_layer());
      turns->set_turn_tool_slot(agent::agent_turn_tool_slot(turn_tool_services(&rt->blocking())));
      return turns;
    });
  };
  // The first render of the instance then finds the drawing libraries and the blank pack's fonts
  // ready; it reads the data root, so it runs after the start-up migration.
  hooks.warm_up_rendering = [] { carousel_templates::warm_up_rendering(); };
  hooks.warm_up_drawing_libraries = [] { carousel_templates::warm_up_drawing_libraries(); };
  hooks.set_run_signals_app_handle = [](const shell::AppHandle& app) {
    // One stored handle serves the turn's events and the agent-team tools.
    first_party_mcp::set_agent_surface_app_handle(app);
  };
}

// The MCP configuration transaction, the secrets' moves and crash reporting.
void add_secret_and_crash_hooks(StartupHooks& hooks) {
  hooks.recover_pending_mcp_config_transaction = [] {
    return account::recover_pending_mcp_config_transaction();
  };
  hooks.run_secret_namespace_migration = [](const std::filesystem::path& root) {
    account::run_secret_namespace_migration(root);
  };
  // The migrating read moves what an older version kept in the settings file (a session, a sync
  // token) into the secret store and rewrites the file without it; a file without them is only
  // read.
  hooks.move_settings_secrets = []() -> StepStatus {
    if (auto moved = workspace::get_settings_migrating(); !moved)
      return std::unexpected(std::move(moved.error()));
    return {};
  };
  hooks.move_social_research_key = [] { return research::monid::move_server_named_keys(); };
  // Crash reporting starts after the secrets have moved and lasts until the event loop has ended;
  // the guard closes the client (and its sender) when close_crash_reporting drops it, or with
  // the hooks when the run ends otherwise.
  auto crash_guard = std::make_shared<client::Guard>();
  hooks.start_crash_reporting = [crash_guard] {
    *crash_guard = crash_privacy::init_crash_reporting(crash_report_dsn(), crash_report_release());
  };
  hooks.close_crash_reporting = [crash_guard] { crash_guard->reset(); };
}

// The project store's leftovers and recoveries, its background upkeep, the trash, the design
// sessions left running and the chat journals.
void add_store_recovery_hooks(StartupHooks& hooks) {
  auto step = [](auto f) {
    return [f]() -> StepStatus {
      if (auto r = catching([&] { f(); return 0; }); !r) return std::unexpected(std::move(r.error()));
      return {};
    };
  };
  // Before the first answer only what the marks of unfinished work name: start-up time does not
  // grow with the number of projects. What needs every project waits for background_upkeep.
  hooks.sweep_store_leftovers = [] {
    // Scratch folders of long work that an earlier process left (the data root's lock, held
    // here, proves that no other process uses them) leave the area in one rename; the background
    // upkeep removes them.
    (void)fsutil::retire_scratch_area(fsutil::data_root());
    // Temporaries of deliveries into the user's folders, by their intents.
    (void)fsutil::settle_temp_file_intents(fsutil::data_root());
    // Records of agent run folders and dispatch worktrees outside the data root, set aside
    // before any new work records its own; the background upkeep removes their folders.
    (void)fsutil::retire_outside_scratch(fsutil::data_root());
    // Scratch folders of media transfers that a killed process left behind (looked for, not made).
    media_sync::remove_scratch_leftovers(fsutil::cache_root_location());
    try {
      (void)registry::settle_marked_store_leftovers();
    } catch (const std::exception& e) {
      log::logger("zorv_lib")->warn("sweeping store leftovers failed: {}", e.what());
    }
  };
  // Registry deletes and restores that a crash or a signed-out spell left unpublished; the older
  // journal layout is converted first. Every journal that fails is named at error level, since
  // any one of them ends the start.
  hooks.reconcile_pending_registry_deletes = [](std::uint64_t generation) -> StepStatus {
    // A registry an older version's migration lost, its backups beside it: the newest backup is
    // put back first, or every step after this one refuses to start.
    if (auto r = catching([] { return registry::restore_missing_registry(); }); !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = catching([] { return sync::convert_registry_journal_leftovers(); }); !r)
      return std::unexpected(std::move(r.error()));
    auto resolved =
        sync::reconcile_pending_registry_deletes_at(generation, sync::JournalFailureLog::Error);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // Brain changes and uploads recorded before their writes by a process that died before it
    // published them; what cannot be published now waits for the first sync pass.
    if (auto published = change_intents::publish_pending(); !published)
      log::logger("zorv_lib")->warn("change intents wait for the first sync pass: {}",
                                    published.error().message());
    return {};
  };
  hooks.recover_project_purge_transactions =
      step([] { (void)registry::recover_project_purge_transactions(); });
  hooks.repair_trash_placement = step([] { registry::repair_marked_trash_placement(); });
  hooks.background_upkeep = [](const CancelToken& stop,
                               std::chrono::system_clock::time_point started) {
    auto logger = log::logger("zorv_lib");
    // An older data root's files and folders that were open to others, narrowed once.
    if (const fsutil::ModeNarrowing narrowed = fsutil::narrow_data_root_modes_once(fsutil::data_root(), stop);
        narrowed.files + narrowed.folders > 0)
      logger->info("narrowed {} files and {} folders of the data root to their owner", narrowed.files,
                   narrowed.folders);
    (void)fsutil::remove_retired_scratch(fsutil::data_root(), stop);
    (void)fsutil::remove_retired_outside_scratch(fsutil::data_root(), stop);
    process::remove_retired_child_records(fsutil::data_root() / std::string(process::kChildRecordsDir), stop);
    // Font copies of renders that a killed process of any data root left in the temporary folder.
    if (const std::uint32_t fonts = fontdb::remove_stale_font_folders(); fonts > 0)
      logger->info("removed {} font folders of ended processes", fonts);
    try {
      (void)registry::refresh_project_mirrors_while_serving(stop);
    } catch (const std::exception& e) {
      logger->warn("refreshing project mirrors failed: {}", e.what());
    }
    const fsutil::WriteFolderSweep swept =
        fsutil::sweep_write_folders_while_serving(fsutil::data_root(), started, stop);
    if (swept.temporaries + swept.backups > 0)
      logger->info("removed {} write temporaries and {} extra backups", swept.temporaries,
                   swept.backups);
  };
  hooks.recover_staged_entity_deletions =
      step([] { (void)registry::recover_staged_entity_deletions(); });
  hooks.quarantine_unreachable_registry_rows =
      step([] { (void)sync::quarantine_unreachable_registry_rows(); });
  hooks.purge_expired_trash = step([] { (void)registry::purge_expired_trash(); });
  hooks.settle_design_sessions_left_running = [] { subagents::settle_sessions_left_running(); };
  hooks.reconcile_pending_chat_journals = [] {
    chat_sync::reconcile_pending_chat_journals_at_startup();
    chat_sync::reconcile_deferred_at_startup();  // after the journal passes
  };
}

}  // namespace

void add_area_hooks(StartupHooks& hooks) {
  add_migration_hooks(hooks);
  hooks.register_managed_state = [](shell::Application& app, Context& context) {
    install_managed_engines(app, context);
    install_tool_handlers(app);
  };
  add_background_service_hooks(hooks);
  add_secret_and_crash_hooks(hooks);
  add_store_recovery_hooks(hooks);
  hooks.check_seams = [](const Dispatcher& dispatcher) {
    (void)report_seams_without_implementation(dispatcher);
  };
}

agent::TurnToolServices turn_tool_services(runtime::Executor* blocking) {
  agent::TurnToolServices services;
  services.env.blocking = blocking;
  // The tools of the settings' MCP servers.
  services.gather_mcp_tools = agent::settings_tool_gatherer();
  // A stopped turn and a timed-out tool call cancel the run they prepared.
  services.env.cancel_backend_run = [](std::string_view run_id) {
    (void)backends::backend_cancel_cmd(run_id);
  };
  return services;
}

void register_command_families(Dispatcher& dispatcher) {
  register_backend_commands(dispatcher);
  register_workspace_commands(dispatcher);
  register_chat_aux_commands(dispatcher);
  register_chat_stream_command(dispatcher);
  register_registry_commands(dispatcher);
  register_scope_commands(dispatcher);
  register_usage_commands(dispatcher);
  register_crash_consent_commands(dispatcher);
  register_project_commands(dispatcher);
  register_org_commands(dispatcher);
  register_trash_commands(dispatcher);
  register_planner_commands(dispatcher);
  register_shotlist_commands(dispatcher);
  register_delivery_commands(dispatcher);
  register_direction_commands(dispatcher);
  register_direction_render_commands(dispatcher);
  register_review_commands(dispatcher);
  register_looks_workflow_commands(dispatcher);
  register_hooks_commands(dispatcher);
  register_cron_commands(dispatcher);
  register_looks_tool_commands(dispatcher);
  register_client_commands(dispatcher);
  register_memory_commands(dispatcher);
  register_document_commands(dispatcher);
  register_explore_commands(dispatcher);
  register_asset_commands(dispatcher);
  register_media_commands(dispatcher);
  register_intake_commands(dispatcher);
  register_desktop_commands(dispatcher);
  register_board_commands(dispatcher);
  register_board_photo_commands(dispatcher);
  register_node_render_commands(dispatcher);
  register_account_commands(dispatcher);
  register_settings_commands(dispatcher);
  register_avatar_commands(dispatcher);
  register_provider_key_commands(dispatcher);
  register_sign_in_commands(dispatcher);
  register_chat_commands(dispatcher);
  register_chat_panel_commands(dispatcher);
  register_server_commands(dispatcher);
  register_image_engine_commands(dispatcher);
  register_gen_checkpoint_commands(dispatcher);
  register_mcp_tool_commands(dispatcher);
  register_mcp_config_commands(dispatcher);
  register_plugin_commands(dispatcher);
  register_search_commands(dispatcher);
  register_notification_commands(dispatcher);
  register_first_run_commands(dispatcher);
  register_window_commands(dispatcher);
  register_adapter_commands(dispatcher);
  register_sync_commands(dispatcher);
  register_video_commands(dispatcher);
  register_research_commands(dispatcher);
  register_brand_commands(dispatcher);
  // Undo, action executions, turn recovery, tasks and design sessions.
  register_agent_store_commands(dispatcher);
}

}  // namespace zorv::app
