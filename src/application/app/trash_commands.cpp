/*
 * Moves projects through the trash and lists what is in it. A handler reads the generation and the
 * expected organisation, opens the matching guard, and calls the registry while the guard's
 * account write is in scope. Restore and purge share one handler body and differ just in the
 * function it calls.
 */
#include "app/trash_commands.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "registry/purge.hpp"
#include "registry/trash.hpp"
#include "store/fsutil.hpp"

namespace zorv::app {

namespace {

using nlohmann::ordered_json;

}  // namespace

void register_trash_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("delete_project_cmd", [](const Args& args) {
    const std::string& id = args.text(0);
    const std::optional<std::string> expected_org = args.opt_text(2);
    // Never read again, but it must stay a named local: its scope keeps the account write held
    // while the project is deleted.
    const AccountWrite write =
        opened(begin_project_origin_command_at(id, args.unsigned_int(1), view(expected_org)));
    registry::delete_project(id);
    return ordered_json();
  });
  // Both act on the trashed copy, which the guard checks before the store runs.
  for (const auto& [name, act] : {std::pair<const char*, void (*)(std::string_view)>{
                                      "restore_project_cmd", &registry::restore_project},
                                  {"purge_project_cmd", &registry::purge_project}}) {
    // The function pointer is captured by value because the handler outlives the loop's table.
    dispatcher.register_handler(name, [act](const Args& args) {
      const std::string& id = args.text(0);
      const std::optional<std::string> expected_org = args.opt_text(2);
      const AccountWrite write = opened(
          begin_trashed_project_origin_command_at(id, args.unsigned_int(1), view(expected_org)));
      act(id);
      return ordered_json();
    });
  }
  dispatcher.register_handler("list_trash_cmd", [](const Args& args) {
    const std::optional<std::string> expected_org = args.opt_text(1);
    const AccountWrite write =
        opened(begin_account_origin_command_at(args.unsigned_int(0), view(expected_org)));
    // A named organisation must pass as a path segment before the listing; none skips the check.
    if (expected_org) {
      if (auto ok = fsutil::safe_segment(*expected_org); !ok) throw std::move(ok.error());
    }
    // std::in_place makes the filter present even when expected_org is none, so such a call
    // filters on "no organisation" instead of listing unfiltered.
    return record_answer(
        registry::list_trash_filtered(registry::OrgFilter(std::in_place, expected_org)));
  });
}

}  // namespace zorv::app
