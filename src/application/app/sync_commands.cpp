#include "app/sync_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "json/json.hpp"
#include "platform/shell.hpp"
#include "sync/applied.hpp"
#include "sync/session.hpp"
#include "sync_engine/sync_now.hpp"

namespace zorv::app {
namespace {

// The pass's result, announced to every window first; a failed emission fails nothing.
Answer announce(const Args& args, std::expected<sync_engine::SyncNowResult, AppError> result) {
  if (!result) throw std::move(result.error());
  try {
    if (const auto app = std::static_pointer_cast<shell::AppHandle>(args.context().app_handle))
      app->emit(sync::kSyncChangedEvent, nlohmann::ordered_json{{"orgId", result->org_id},
                                                                {"applied", result->applied},
                                                                {"hydrated", result->hydrated}});
  } catch (const std::exception&) {
  }
  return Answer::json_text(json::to_compact(*result));
}

}  // namespace

void register_sync_commands(Dispatcher& dispatcher) {
  // Never fails: a sync folder that cannot be had or listed holds no pause.
  dispatcher.register_handler("sync_paused_workspaces_cmd",
                              [](const Args&) { return sync::paused_workspaces(); });
  dispatcher.register_handler("sync_now_cmd", [](const Args& args) {
    return announce(args, sync_engine::sync_now(args.opt_text(0), args.opt_boolean(1).value_or(true)));
  });
  // A workspace that is not paused still gets its full pass.
  dispatcher.register_handler("sync_resume_workspace_cmd", [](const Args& args) {
    const std::string& workspace_id = args.text(0);
    (void)sync::resume_workspace(workspace_id);
    return announce(args, sync_engine::sync_now(workspace_id, true));
  });
}

}  // namespace zorv::app
