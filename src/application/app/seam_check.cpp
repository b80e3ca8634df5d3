#include "app/seam_check.hpp"

#include <string_view>

#include "agent/turn_memory_hooks.hpp"
#include "app/brain_context.hpp"
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/usage_commands.hpp"
#include "core/log.hpp"
#include "design/design_sessions.hpp"
#include "llm/stream.hpp"
#include "media_tools/cron_tools.hpp"
#include "tasks/task_store.hpp"
#include "tools/agent_surface.hpp"
#include "tools/dispatch.hpp"
#include "usage/neighbours.hpp"

namespace zorv::app {

namespace {

struct NamedSeam {
  std::string_view name;
  bool (*installed)();
};

// The seams with a default kept for processes that install none, as start-up installs them.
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
};

}  // namespace

std::vector<std::string> seams_without_implementation(const Dispatcher& dispatcher) {
  std::vector<std::string> missing;
  for (const NamedSeam& seam : kNamedSeams) {
    if (!seam.installed()) missing.emplace_back(seam.name);
  }
  for (std::string& tool : first_party_mcp::tools_without_handler())
    missing.push_back("tool handler " + tool);
  for (const CommandSpec& spec : command_table()) {
    if (!dispatcher.has_handler(spec.name)) missing.push_back("command handler " + std::string(spec.name));
  }
  return missing;
}

std::size_t report_seams_without_implementation(const Dispatcher& dispatcher) {
  const std::vector<std::string> missing = seams_without_implementation(dispatcher);
  auto logger = log::logger("zorv_lib");
  for (const std::string& name : missing)
    logger->error("start-up: the seam {} has no implementation installed", name);
  if (missing.empty()) logger->info("start-up: every seam has its implementation installed");
  return missing.size();
}

}  // namespace zorv::app
