/*
 * Answers the settings screen's calls by reading and writing the settings store under the account
 * boundary. A caller that changes or imports settings sends the account generation it expects, and
 * the guards are opened for that number. Save and reset both end in save_settings_record, while
 * import only checks a file and answers its record without storing it. Inside, failures travel as
 * std::expected, and the *_or_throw helpers turn them into a thrown AppError for the dispatcher.
 * Export and import share one process-wide dialog, guarded by g_dialog_mutex.
 */
#include "app/settings_commands.hpp"

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/account_transitions.hpp"
#include "account/quiescing.hpp"
#include "app/dispatcher.hpp"
#include "app/usage_commands.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace settings_commands_detail {

using OrderedJson = nlohmann::ordered_json;
using SettingsStatus = std::expected<void, AppError>;

std::mutex g_dialog_mutex;
SettingsDialog g_dialog;

std::optional<shell::DialogAnswer> ask_settings_dialog(const Args& args,
                                                       const shell::DialogRequest& request) {
  // The dialog is copied under the lock and called after it is released, because it waits for the
  // user and would otherwise block set_settings_dialog and other file commands. A call that has
  // its copy keeps using it even when another dialog is installed meanwhile.
  SettingsDialog dialog;
  {
    std::lock_guard lock(g_dialog_mutex);
    dialog = g_dialog;
  }
  if (dialog) return dialog(args, request);
  shell::HeadlessDialogs headless;
  shell::DialogScript none;
  shell::DialogScript& script = args.call().dialogs() ? *args.call().dialogs() : none;
  return ask_dialog(headless, request, script);
}

template <class T>
T settings_value_or_throw(std::expected<T, AppError> r) {
  if (!r) throw std::move(r.error());
  return std::move(*r);
}

inline void settings_ok_or_throw(SettingsStatus r) {
  if (!r) throw std::move(r.error());
}

// Parsing into ordered_json keeps the member order of the public text; plain nlohmann::json would
// sort the keys.
OrderedJson settings_answer(const types::Settings& settings) {
  return OrderedJson::parse(types::settings_public_text(settings));
}

shell::DialogRequest json_dialog(shell::DialogKind kind, std::string_view title) {
  shell::DialogRequest request;
  request.kind = kind;
  request.title = std::string(title);
  request.filters.push_back(shell::DialogFilter{"JSON", {"json"}});
  return request;
}

// Answers a pointer into `servers`, valid only while that vector is unchanged. With duplicate ids
// the first one wins.
const types::McpServerConfig* server_with_id(const std::vector<types::McpServerConfig>& servers,
                                             const std::string& id) {
  for (const auto& s : servers)
    if (s.id == id) return &s;
  return nullptr;
}

// A built-in server missing from the new list is no change by itself.
bool mcp_config_changed(const types::Settings& stored, const types::Settings& next) {
  // Servers are matched by id, so reordering them is no change. With a and built-in b stored, a
  // new list holding only an equal a passes this loop; dropping a, or altering either server,
  // answers true.
  for (const auto& old : stored.mcp_servers) {
    const auto* now = server_with_id(next.mcp_servers, old.id);
    if (now ? !(*now == old) : !old.builtin) return true;
  }
  // The loop above cannot see servers that exist only in the new list. Adding one is a change,
  // built-in or not.
  for (const auto& now : next.mcp_servers)
    if (!server_with_id(stored.mcp_servers, now.id)) return true;
  return stored.mcp_disabled_tools != next.mcp_disabled_tools;
}

// The save of a whole record; the caller does not hold settings_command_lock.
SettingsStatus save_settings_record(const types::Settings& next, std::uint64_t expected) {
  // Held to the end of the function, so the record read below is still the one compared and
  // replaced, as far as other holders of this lock are concerned.
  std::lock_guard command_lock(account::settings_command_lock());
  types::Settings stored;
  {
    // This guard ends with the block. Neither branch below starts with it still held: one opens a
    // new write guard, the other a transition.
    auto write = account_boundary::begin_write(expected);
    if (!write) return std::unexpected(std::move(write.error()));
    // Runs before the read, so that the comparison uses the record as the recovery leaves it.
    if (auto r = account::recover_pending_mcp_config_transaction(); !r) return r;
    auto read = workspace::get_settings();
    if (!read) return std::unexpected(std::move(read.error()));
    stored = std::move(*read);
  }
  const bool mcp_changed = mcp_config_changed(stored, next);
  // Two absent organisations count as equal. Going from none to one, or back, takes the transition
  // path below.
  if (stored.active_org_id == next.active_org_id) {
    auto write = account_boundary::begin_write(expected);
    if (!write) return std::unexpected(std::move(write.error()));
    // The processes are stopped before the save, and if stopping them fails, nothing is saved.
    if (mcp_changed) {
      if (auto r = account::kill_stdio_mcp_processes(account::kKillReasonConfigChange); !r)
        return r;
    }
    if (auto r = workspace::save_settings(next); !r) return r;
    // The record is already stored here, so an error from the pruning does not mean that the old
    // settings are still in place.
    return account::prune_stdio_sessions(next.mcp_servers);
  }
  const std::optional<std::string_view> org =
      next.active_org_id ? std::optional<std::string_view>(*next.active_org_id) : std::nullopt;
  // Checked before the transition begins, so a refused organisation leaves caches, processes and
  // the stored record untouched.
  if (auto r = account::validate_active_org_selection(org); !r) return r;
  auto transition = account_boundary::begin_transition_matching(expected);
  if (!transition) return std::unexpected(std::move(transition.error()));
  account::drop_account_caches();
  // The save is handed over as a callback, to run as part of the quiescing sequence, and the
  // generation passed is the transition's own, not `expected`. `transition` stays alive through
  // the pruning below.
  if (auto r = account::persist_active_org_after_quiescing_with(
          transition->generation(), account::kKillReasonConfigChange,
          [&] { return workspace::save_settings(next); });
      !r)
    return r;
  return account::prune_stdio_sessions(next.mcp_servers);
}

OrderedJson get_settings_cmd() {
  // Read before waiting for the lock. If the account changes during the wait, the guard is asked
  // for the old generation instead of quietly adopting the new one.
  const std::uint64_t generation = account_boundary::generation();
  std::lock_guard command_lock(account::settings_command_lock());
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  return settings_answer(settings_value_or_throw(workspace::get_settings_migrating()));
}

OrderedJson reset_settings_cmd(std::uint64_t expected) {
  const types::Settings stored = settings_value_or_throw(workspace::get_settings());
  types::Settings reset = types::default_settings();
  // Default settings carry no choice of the user's organisation; copying the stored one lets the
  // save take its same-organisation branch.
  reset.active_org_id = stored.active_org_id;
  settings_ok_or_throw(save_settings_record(reset, expected));
  return nullptr;
}

OrderedJson export_settings_cmd(const Args& args) {
  const types::Settings record =
      types::without_secrets(settings_value_or_throw(workspace::get_settings()));
  // The text is made before the dialog opens, so the file holds the settings as they were when the
  // command started, not changes made while the user picks a name.
  const std::string text = types::settings_file_text(record);
  auto answer =
      ask_settings_dialog(args, json_dialog(shell::DialogKind::SaveFile, kExportSettingsTitle));
  if (!answer) throw AppError::io(IoKind::Other, "receiving on a closed channel");
  // An empty outer optional is an error, but an empty inner one, or an empty list of paths, means
  // cancelled. Export answers that with an empty string, import with a 400.
  if (!*answer || (*answer)->empty()) return "";
  const std::string& path = (*answer)->front();
  settings_ok_or_throw(fsutil::write_atomic(path, text));
  return path;
}

OrderedJson import_settings_cmd(const Args& args, std::uint64_t expected) {
  auto answer =
      ask_settings_dialog(args, json_dialog(shell::DialogKind::OpenFile, kImportSettingsTitle));
  if (!answer) throw AppError::io(IoKind::Other, "receiving on a closed channel");
  if (!*answer || (*answer)->empty())
    throw AppError::client(400, std::string(kNoFileSelected));
  const std::string& path = (*answer)->front();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw AppError::io(IoKind::Other, "the settings file could not be read");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw AppError::io(IoKind::Other, "the settings file could not be read");
  auto parsed = types::settings_from_text(std::move(text).str());
  if (!parsed) throw parsed.error().to_app_error();
  // A hand-made file may carry tokens; the front end would save them as the stored credential.
  types::Settings imported = types::without_secrets(std::move(*parsed));
  // Opened only after the user has picked and the file is parsed, so no guard is held during the
  // dialog. It then covers the organisation check and the answer.
  auto write = account_boundary::begin_write(expected);
  if (!write) throw std::move(write.error());
  const std::optional<std::string_view> org =
      imported.active_org_id ? std::optional<std::string_view>(*imported.active_org_id)
                             : std::nullopt;
  settings_ok_or_throw(account::validate_active_org_selection(org));
  return settings_answer(imported);
}

}  // namespace settings_commands_detail

SettingsDialog set_settings_dialog(SettingsDialog dialog) {
  std::lock_guard lock(settings_commands_detail::g_dialog_mutex);
  return std::exchange(settings_commands_detail::g_dialog, std::move(dialog));
}

void register_settings_commands(Dispatcher& dispatcher) {
  namespace detail = settings_commands_detail;
  dispatcher.register_handler("get_settings",
                              [](const Args&) { return detail::get_settings_cmd(); });
  dispatcher.register_handler("save_settings", [](const Args& args) -> detail::OrderedJson {
    auto record = types::settings_from_value(args.json(0));
    // The next line reads *record, so this relies on reject not returning.
    if (!record) args.reject(0, record.error().text);
    detail::settings_ok_or_throw(detail::save_settings_record(*record, args.unsigned_int(1)));
    return nullptr;
  });
  dispatcher.register_handler("reset_settings_cmd", [](const Args& args) {
    return detail::reset_settings_cmd(args.unsigned_int(0));
  });
  dispatcher.register_handler("export_settings_cmd",
                              [](const Args& args) { return detail::export_settings_cmd(args); });
  dispatcher.register_handler("import_settings_cmd", [](const Args& args) {
    // The expected generation is argument 0 here and in reset, but argument 1 in save_settings,
    // after the record.
    return detail::import_settings_cmd(args, args.unsigned_int(0));
  });
}

}  // namespace zorv::app
