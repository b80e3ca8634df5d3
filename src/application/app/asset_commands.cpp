/*
 * Serves the asset panel: most handlers read their arguments, open the guard the operation needs
 * and call the registry, answering null when there is nothing to return. Guards differ by command.
 * Metadata, rating and board photo changes use the generation current at the call, while deletion
 * demands the generation and organisation that the front end captured. Export stands apart: it
 * copies files out of the project's workspace folder and checks every path part before using it.
 */
#include "app/asset_commands.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/image_tagging.hpp"
#include "app/record_answer.hpp"
#include "core/error.hpp"
#include "orchestrator/orchestrator.hpp"
#include "registry/assets.hpp"
#include "registry/assets_delete.hpp"
#include "registry/assets_import.hpp"
#include "registry/assets_rename.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "registry/sidecars.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/protected_trees.hpp"
#include "store/temp_intents.hpp"
#include "types/rows.hpp"
#include "workspace/paths.hpp"

namespace zorv::app {

namespace {

constexpr std::string_view kCapturedWorkspaceRefusal =
    "That project does not belong to the captured workspace.";

// The front end's generation and organisation, checked against the registry while the
// ownership lock keeps sync and other registry changes out; the lock goes before the write.
nlohmann::ordered_json delete_asset_handler(const Args& args) {
  const std::string& project_id = args.text(0);
  const std::string& filename = args.text(1);
  // The write comes first and the registry lock second, as elsewhere in the application. Both last
  // until the handler returns, so the project cannot change organisation between the check and the
  // deletion.
  const AccountWrite write = opened(account_boundary::begin_write(args.unsigned_int(2)));
  const registry::RegistryOwnership owned = registry::lock_registry_ownership();
  const types::Project project = registry::require_active_org(registry::get_project(project_id));
  // Being in the active organisation is not enough: it must also be the one the caller captured. A
  // project without an organisation is refused as well, since there is nothing to compare.
  if (!project.org_id || *project.org_id != args.text(3))
    throw AppError::client(403, std::string(kCapturedWorkspaceRefusal));
  registry::delete_project_asset(project_id, filename);
  return nullptr;
}

nlohmann::ordered_json auto_tag_handler(const Args& args) {
  // The cast makes no run-time check, so the context must really hold an Orchestrator. An empty
  // pointer stays empty through the cast, which the next line relies on.
  const auto managed =
      std::static_pointer_cast<orchestrator::Orchestrator>(args.context().orchestrator);
  if (!managed) throw AppError::config("The language-model client is not available.");
  // The local shared pointer keeps the orchestrator alive for as long as tagging uses its client.
  return auto_tag_asset(managed->llm(), args.text(0), args.text(1));
}

}  // namespace

// The count is of copies made, not of names given: "a.png", "gone.png" and "b.png" answer 2 if the
// middle one is missing, and a name listed twice is copied and counted twice.
std::uint32_t export_assets(std::string_view project_id, const std::vector<std::string>& names,
                            const std::filesystem::path& dest) {
  // The id becomes a folder name in the next path, so it has to pass as a single segment before
  // that path is built.
  if (auto safe = fsutil::safe_segment(project_id); !safe) throw std::move(safe.error());
  const std::filesystem::path source_dir = workspace::workspace_dir_path(project_id) / "images";
  if (auto checked = fsutil::user_destination(dest); !checked) throw std::move(checked.error());
  std::uint32_t copied = 0;
  for (const std::string& name : names) {
    // Checked before the name is joined to either folder, since the same text forms both the
    // source and the destination path.
    if (auto safe = fsutil::safe_segment(name); !safe) throw std::move(safe.error());
    const std::filesystem::path source = source_dir / name;
    struct stat st {};
    // Any stat failure counts as no file here, an unreadable path included, so the result can be
    // lower than the number of names without an error.
    if (::stat(source.c_str(), &st) != 0) continue;
    // A failed copy ends the export at once; files already copied stay in the destination, and the
    // count is lost with the exception.
    if (auto done = fsutil::copy_over_in_user_folder(source, dest / name); !done) throw std::move(done.error());
    ++copied;
  }
  return copied;
}

void register_asset_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("export_assets_cmd", [](const Args& args) {
    return nlohmann::ordered_json(export_assets(args.text(0), args.texts(1), args.text(2)));
  });

  dispatcher.register_handler("rename_board_photo_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    // The guard stays in this local until the handler returns, so the rename runs under it. The
    // generation is read at the call, so unlike deletion this command does not compare one sent by
    // the front end.
    auto guard = begin_active_project_command_at(project_id, account_boundary::generation());
    if (!guard) throw std::move(guard.error());
    registry::rename_board_photo(project_id, args.text(1), args.text(2));
    return nlohmann::ordered_json(nullptr);
  });
  dispatcher.register_handler("import_asset_version_cmd", [](const Args& args) {
    return record_answer(
        registry::import_asset_version(args.text(0), args.text(1), args.text(2)));
  });
  dispatcher.register_handler("list_project_assets_cmd", [](const Args& args) {
    return record_answer(registry::list_project_assets(args.text(0)));
  });
  // Metadata and ratings are written only for a project of the active organisation, under its
  // guard at the current generation.
  dispatcher.register_handler("set_asset_meta_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const AccountWrite write =
        opened(begin_active_project_command_at(project_id, account_boundary::generation()));
    // Argument 1 names the asset, 2 and 3 are lists and 4 is a single text; their order must match
    // what the front end sends.
    registry::save_asset_tags(project_id, args.text(1), args.texts(2), args.texts(3),
                              args.text(4));
    return nlohmann::ordered_json(nullptr);
  });
  dispatcher.register_handler("set_asset_rating_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const AccountWrite write =
        opened(begin_active_project_command_at(project_id, account_boundary::generation()));
    // An absent rating reaches the store as an empty optional, so it stays distinct from a rating
    // of 0.
    registry::set_asset_rating(project_id, args.text(1), args.opt_i64(2));
    return nlohmann::ordered_json(nullptr);
  });
  dispatcher.register_handler("rename_asset_cmd", [](const Args& args) {
    (void)registry::rename_asset(args.text(0), args.text(1), args.text(2));
    // The store's return value is dropped above, so the front end learns only that the rename did
    // not throw.
    return nlohmann::ordered_json(nullptr);
  });
  dispatcher.register_handler("delete_project_asset_cmd", delete_asset_handler);
  dispatcher.register_handler("auto_tag_asset_cmd", auto_tag_handler);
}

}  // namespace zorv::app
