/*
 * Binds the media commands to the functions of media sync, image download, media import and the
 * registry. Each handler takes its arguments by position, calls into one of these and turns the
 * outcome into JSON; failures that arrive as a value are thrown, since a handler's return type has
 * no room for them. The policy handlers also open an account write first, so that a stored policy
 * belongs to the account current at the call.
 */
#include "app/media_commands.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "media_sync/download.hpp"
#include "media_sync/media_import.hpp"
#include "media_tools/image_download.hpp"
#include "registry/media_policy.hpp"
#include "store/account_boundary.hpp"

namespace zorv::app {

namespace {

nlohmann::ordered_json policy_json(const registry::MediaPolicy& policy) {
  // The inner braces make one name and value pair, so the result is an object: with the flag set
  // it reads {"keep_local":true}.
  return nlohmann::ordered_json{{"keep_local", policy.keep_local}};
}

}  // namespace

void register_media_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("hydrate_asset_cmd", [](const Args& args) -> nlohmann::ordered_json {
    auto path = media_sync::hydrate_media(args.text(0), args.text(1), args.unsigned_int(2),
                                          args.text(3));
    if (!path) throw std::move(path.error());
    return *path;
  });
  dispatcher.register_handler("download_image_cmd", [](const Args& args) -> nlohmann::ordered_json {
    // Owns the text that the view passed below points into, so it must live until the download
    // returns.
    const std::optional<std::string> hint = args.opt_text(2);
    return image_download::download_image(
        args.text(0), args.text(1),
        hint ? std::optional<std::string_view>(*hint) : std::nullopt);
  });
  // Answers nullopt for a readable value and the error text otherwise. The parsed result is
  // dropped here; the import handler reads the value again.
  dispatcher.register_reader("MediaImportIntegrity",
                             [](const nlohmann::json& value) -> std::optional<std::string> {
                               std::string error;
                               if (media_import::read_media_import_integrity(value, &error))
                                 return std::nullopt;
                               return error;
                             });
  dispatcher.register_handler("import_media_asset_cmd",
                              [](const Args& args) -> nlohmann::ordered_json {
    media_import::MediaImportRequest request;
    request.workspace_id = args.text(0);
    request.media_id = args.text(1);
    request.file_name = args.opt_text(2);
    request.expected_account_generation = args.opt_unsigned_int(3);
    request.expected_project_created_at = args.opt_text(4);
    // An absent argument leaves the expected integrity at its default. No error text is collected,
    // as the reader above is what words it.
    if (const nlohmann::json* integrity = args.opt_json(5)) {
      request.expected_integrity = media_import::read_media_import_integrity(*integrity, nullptr);
    }
    return media_import::import_media_asset(request);
  });
  dispatcher.register_handler("get_media_policy_cmd", [](const Args& args) {
    // The default that a read stores is a write into the account's data: only under its lease.
    auto write = account_boundary::begin_write(account_boundary::generation());
    // Without a write the policy is only peeked at, so the command still answers but stores
    // nothing.
    if (!write) return policy_json(registry::peek_media_policy(args.text(0)));
    return policy_json(registry::media_policy(args.text(0)));
  });
  dispatcher.register_handler("set_media_policy_cmd", [](const Args& args) {
    // Named so that it lives until the policy is set. Unlike the read above, there is no fallback
    // without a write.
    const AccountWrite write = opened(account_boundary::begin_write(account_boundary::generation()));
    return policy_json(registry::set_media_policy(args.text(0), args.boolean(1)));
  });
}

}  // namespace zorv::app
