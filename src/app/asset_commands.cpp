/*
 * Maps two asset commands onto registry functions, with their arguments taken by position.
 */
#include "app/asset_commands.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "registry/assets_import.hpp"
#include "registry/assets_rename.hpp"
#include "store/account_boundary.hpp"
#include "types/rows.hpp"

namespace zorv::app {

void register_asset_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("rename_board_photo_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    // The guard needs a name: as a temporary it would be destroyed before the rename below began.
    auto guard = begin_active_project_command_at(project_id, account_boundary::generation());
    if (!guard) throw std::move(guard.error());
    registry::rename_board_photo(project_id, args.text(1), args.text(2));
    // Success is answered with JSON null, so the caller learns of a failure only through an
    // exception.
    return nlohmann::ordered_json(nullptr);
  });
  dispatcher.register_handler("import_asset_version_cmd", [](const Args& args) {
    return record_answer(
        registry::import_asset_version(args.text(0), args.text(1), args.text(2)));
  });
}

}  // namespace zorv::app
