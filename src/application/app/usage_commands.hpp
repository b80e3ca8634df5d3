#pragma once
// The twelve commands of the usage, cost, activity and cache screens: prices, usage and cost
// queries, render spend, tool call counts, the activity list and its export, the cache report.
//
// What they need of other areas comes through UsageCommandHooks: the settings (the render cost
// per image), the stored provider key, the model price list (the managed orchestrator's fetch)
// and the save-file dialog of the call. The process starts with stand-ins: the settings file read
// as it is, no stored key, the price fetch of the call's managed orchestrator
// (kOrchestratorNotInstalled without one; the usage queries go on without prices when it fails)
// and a headless dialog that is cancelled. The owners install theirs with set_usage_command_hooks
// at start-up.
//
// Size arguments from the front end are capped: `limit` of list_activity_cmd at
// kMaxActivityLimit, the usage period at kMaxWindowDays.
// Threads: register before the first call; handlers run on the dispatcher's threads.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/spend_records.hpp"
#include "core/error.hpp"
#include "platform/shell.hpp"
#include "types/settings.hpp"

namespace zorv::app {

class Args;
class Dispatcher;

inline constexpr std::size_t kDefaultActivityLimit = 200;
inline constexpr std::size_t kMaxActivityLimit = 10'000;

struct UsageCommandHooks {
  // The settings record, or the error that kept it from being read.
  std::function<std::expected<types::Settings, AppError>()> get_settings;
  // The stored OpenRouter key, none when none is stored, or the secret store's error.
  std::function<std::expected<std::optional<std::string>, AppError>()> get_api_key;
  // The catalogue's price cards from the provider's model list, fetched with `key` (possibly
  // empty) through the call's managed orchestrator.
  std::function<std::expected<std::vector<chat::EnginePricing>, AppError>(const Args& call,
                                                                          const std::string& key)>
      fetch_pricing;
  // Shows the save-file dialog to the user of the call and waits: the answer (a path, or
  // nothing when cancelled), or none when the dialog ended without answering.
  std::function<std::optional<shell::DialogAnswer>(const Args& call,
                                                   const shell::DialogRequest& request)>
      save_dialog;
};

inline constexpr std::string_view kOrchestratorNotInstalled =
    "fetch_pricing: the managed orchestrator is not installed in this process";

// The default price fetch: Orchestrator::fetch_pricing of the call's managed orchestrator, or
// Config kOrchestratorNotInstalled when the call has none.
std::expected<std::vector<chat::EnginePricing>, AppError> fetch_pricing_through_orchestrator(
    const Args& call, const std::string& key);

// Installs `hooks`; members left empty keep the hook in use. Answers the previous set.
UsageCommandHooks set_usage_command_hooks(UsageCommandHooks hooks);
// True when the settings, key and dialog hooks in use are something other than their stand-ins
// (the stand-in price fetch is the one the application uses).
bool usage_command_hooks_installed();

// Shows `request` through `dialogs` with the call's `script` and waits for the answer; none when
// the dialog dropped its answer callback without calling it.
std::optional<shell::DialogAnswer> ask_dialog(shell::Dialogs& dialogs,
                                              const shell::DialogRequest& request,
                                              shell::DialogScript& script);

void register_usage_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
