#pragma once
// Handlers of the settings screen's record commands: read the whole settings record, save it
// (a changed organisation is an account transition, a changed MCP configuration stops the pooled
// stdio MCP processes first and prunes their sessions after), reset it to the defaults keeping
// the organisation, and exchange it with a file the user picks in the shell's save and open
// dialogs. The settings file never holds the sync tokens; neither the answers nor the exported
// file carry them.
//
// Threads: get_settings and reset_settings_cmd wait for settings_command_lock (held by a switch
// or sign-out while work stops), so the command table runs them off the event loop; save and
// import are tasks. Register before the first call.

#include <functional>
#include <optional>

#include "platform/shell.hpp"

namespace zorv::app {

class Args;
class Dispatcher;

inline constexpr std::string_view kExportSettingsTitle = "Export settings";
inline constexpr std::string_view kImportSettingsTitle = "Import settings";
inline constexpr std::string_view kNoFileSelected = "No file selected";

// Shows a dialog to the user of the call and waits: the answer (paths, or nothing when
// cancelled), or none when the dialog ended without answering.
using SettingsDialog = std::function<std::optional<shell::DialogAnswer>(
    const Args& call, const shell::DialogRequest& request)>;

// Installs the dialog the two file commands use (empty: the call's own scripted answers through
// the headless dialogs). Answers the previous one.
SettingsDialog set_settings_dialog(SettingsDialog dialog);

void register_settings_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
