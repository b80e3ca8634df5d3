/*
 * Merges the handler tables of three areas and installs the result as the LocalMachine family.
 */
#include "app/local_machine_handlers.hpp"

#include <utility>

#include "first_party_apps/apps.hpp"
#include "first_party_fs/folder_tools.hpp"
#include "local_shell/run.hpp"
#include "tools/dispatch.hpp"

namespace zorv::app {

void install_local_machine_handlers() {
  first_party_mcp::HandlerFamilyTable table;
  // emplace does not overwrite an entry, so the order of these three loops matters if two areas
  // share a name.
  for (auto& [name, handler] : first_party_fs::handlers()) table.emplace(name, std::move(handler));
  for (auto& [name, handler] : first_party_apps::handlers()) table.emplace(name, std::move(handler));
  for (auto& [name, handler] : local_shell::handlers()) table.emplace(name, std::move(handler));
  first_party_mcp::install_handler_family(first_party_mcp::HandlerFamily::LocalMachine, std::move(table));
}

}  // namespace zorv::app
