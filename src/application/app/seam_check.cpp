/*
 * Asks each slot of a fixed table, then the built-in tools, then the command table whether an
 * implementation is in place, and collects the name of whatever lacks one. The collector only
 * builds the list; the reporter calls it once, logs the result and returns its length, so a gap is
 * made visible but does not stop the start here. Both see just the state at the moment of the
 * call, so they belong after the installs and the command registration.
 */
#include "app/seam_check.hpp"

#include <string_view>

#include "agent/agent_stream.hpp"
#include "agent/turn_memory_hooks.hpp"
#include "app/brain_context.hpp"
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/usage_commands.hpp"
#include "chat/general_history.hpp"
#include "core/log.hpp"
#include "design/design_sessions.hpp"
#include "llm/hosted.hpp"
#include "llm/stream.hpp"
#include "media_tools/cron_tools.hpp"
#include "memory/brain_events.hpp"
#include "memory/brain_ops.hpp"
#include "memory/client_outcomes.hpp"
#include "memory/learning_context.hpp"
#include "node_graph/board_run_walk.hpp"
#include "orchestrator/chat_sinks.hpp"
#include "registry/stored_renders.hpp"
#include "store/account_boundary.hpp"
#include "tasks/task_store.hpp"
#include "tools/agent_surface.hpp"
#include "tools/dispatch.hpp"
#include "usage/neighbours.hpp"
#include "workspace/neighbour_services.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

// One row of the table: the text to report and the question to ask. The pointer is called without
// a null check, so each row needs a real function, and a plain function pointer leaves no room for
// captured state.
struct NamedSeam {
  std::string_view name;
  bool (*installed)();
};

// The seams with a default kept for processes that install none (a not-installed answer, a
// stand-in or an empty slot), as start-up installs them.
constexpr NamedSeam kNamedSeams[] = {
    {"tasks::task_store", &tasks::task_store::store_installed},
    {"design::design_sessions", &design::design_sessions::design_session_seams_installed},
    {"usage::neighbours", &usage::neighbours_installed},
    {"agent::turn_memory_hooks", &agent::turn_memory_hooks_installed},
    {"app::brain_context_sources", &brain_context_sources_installed},
    {"app::usage_command_hooks", &usage_command_hooks_installed},
    {"llm::hosted_chat_turn", &llm::hosted_chat_turn_installed},
    {"first_party_mcp::agent_surface_seams", &first_party_mcp::agent_surface_seams_installed},
    {"first_party_mcp::cron_tools::cron_ops", &first_party_mcp::cron_tools::cron_ops_installed},
    {"llm::sync_config_slot", &llm::sync_config_slot_installed},
    {"chat::general_history_reader", &chat::general_history_reader_installed},
    {"orchestrator::chat_action_feed", &orchestrator::chat_action_feed_installed},
    {"agent::agent_stream::call_classifier", &agent::agent_stream::call_classifier_installed},
    {"memory::brain_event_emitter", &memory::brain_event_emitter_installed},
    {"memory::brain_ops", &memory::brain_ops_installed},
    {"client_outcomes::hook", &client_outcomes::installed},
    {"workspace::note_own_settings_write", &workspace::note_own_settings_write_installed},
    {"account_boundary::generation_published_hook",
     &account_boundary::generation_published_hook_installed},
    {"node_graph::board_image_tagger", &node_graph::board_image_tagger_installed},
    {"registry::render_tagger", &registry::render_tagger_installed},
    {"workspace::neighbour_services", &workspace::neighbour_services_installed},
    {"memory::learning_services", &memory::learning_services_installed},
};

}  // namespace

// Each gap adds one entry, so one empty slot and two commands without a handler give three names,
// the slot's first.
std::vector<std::string> seams_without_implementation(const Dispatcher& dispatcher) {
  std::vector<std::string> missing;
  for (const NamedSeam& seam : kNamedSeams) {
    if (!seam.installed()) missing.emplace_back(seam.name);
  }
  for (std::string& tool : first_party_mcp::tools_without_handler())
    missing.push_back("tool handler " + tool);
  // Walks the table and not the dispatcher, so a handler registered under a name the table lacks
  // goes unnoticed here.
  for (const CommandSpec& spec : command_table()) {
    if (!dispatcher.has_handler(spec.name))
      missing.push_back("command handler " + std::string(spec.name));
  }
  return missing;
}

std::size_t report_seams_without_implementation(const Dispatcher& dispatcher) {
  const std::vector<std::string> missing = seams_without_implementation(dispatcher);
  auto logger = log::logger("zorv_lib");
  for (const std::string& name : missing)
    logger->error("start-up: the seam {} has no implementation installed", name);
  // Logged just for an empty list, so a call writes either error lines or this one, which goes
  // with a returned count of 0.
  if (missing.empty()) logger->info("start-up: every seam has its implementation installed");
  return missing.size();
}

}  // namespace zorv::app
