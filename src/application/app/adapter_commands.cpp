/*
 * Exposes folder mounts and the local shell's consent and audit log as commands. Each handler
 * makes one call into the owning area, then either throws that call's error or converts its result
 * to JSON. The listing and status calls return plain values, so they have no error branch.
 */
#include "app/adapter_commands.hpp"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "first_party_fs/mounts.hpp"
#include "local_shell/audit_log.hpp"
#include "local_shell/consent.hpp"
#include "workspace/fs_mounts.hpp"

namespace zorv::app {

void register_adapter_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("fs_list_mounts",
                              [](const Args&) { return record_answer(workspace::load_fs_mounts()); });
  dispatcher.register_handler("fs_add_mount", [](const Args& args) {
    auto added = first_party_fs::add_mount(args.text(0));
    if (!added) throw std::move(added.error());
    return record_answer(*added);
  });
  dispatcher.register_handler("fs_remove_mount", [](const Args& args) -> nlohmann::ordered_json {
    auto removed = first_party_fs::remove_mount(args.text(0));
    if (!removed) throw std::move(removed.error());
    // The flag is the answer itself: false is a normal result, and only a failed removal throws.
    return *removed;
  });
  // The local shell's approval and audit log; the active organisation at the moment of the call
  // chooses the files.
  dispatcher.register_handler("local_shell_grant_consent", [](const Args&) {
    auto consent = local_shell::grant_shell_consent();
    if (!consent) throw std::move(consent.error());
    return record_answer(*consent);
  });
  dispatcher.register_handler("local_shell_consent_status",
                              [](const Args&) { return record_answer(local_shell::shell_consent_status()); });
  dispatcher.register_handler("local_shell_revoke_consent", [](const Args&) -> nlohmann::ordered_json {
    auto removed = local_shell::revoke_shell_consent();
    if (!removed) throw std::move(removed.error());
    // As with mounts, the boolean is passed on, so a false result reaches the front end as an
    // answer and not as an error.
    return *removed;
  });
  dispatcher.register_handler("local_shell_audit_log", [](const Args& args) {
    constexpr std::uint64_t kDefault = 200, kMost = 2000;
    // A missing limit becomes 200 and larger ones are cut to 2000: 50 stays 50, 5000 becomes 2000.
    // Capping before the cast below also keeps the value within size_t.
    const std::uint64_t limit = std::min(args.opt_unsigned_int(0).value_or(kDefault), kMost);
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    for (const auto& line : local_shell::read_shell_log(static_cast<std::size_t>(limit)))
      lines.push_back(nlohmann::ordered_json(line));
    return lines;
  });
}

}  // namespace zorv::app
