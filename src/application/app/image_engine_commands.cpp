/*
 * Lists the image engines, reports the state of one, and launches the ComfyUI start script. Status
 * and start read the settings anew on each call and fall back to the defaults when the read fails,
 * so unreadable settings stop neither. Status puts a backend problem into its answer, while start
 * throws its failures as stream errors.
 */
#include "app/image_engine_commands.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "comfy/backend.hpp"
#include "core/text.hpp"
#include "imagegen/engines.hpp"
#include "platform/process.hpp"
#include "store/fsutil.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

using OJson = nlohmann::ordered_json;

OJson list_image_engines_cmd() {
  OJson out = OJson::array();
  for (const auto& row : imagegen::list_engines()) out.push_back(imagegen::to_json(row));
  return out;
}

// Every problem is answered inside the status; the command itself fails only on its argument.
OJson comfy_status_cmd(const std::optional<std::string>& engine) {
  auto loaded = workspace::get_settings();
  const types::Settings settings = loaded ? std::move(*loaded) : types::default_settings();
  // The caller's engine wins, then the render_engine setting, then ComfyUI. Trimming only decides
  // whether a text is blank: an argument of two spaces falls through to the setting, but a chosen
  // id is passed on untrimmed.
  std::string id(imagegen::kComfyId);
  if (engine && !text::trim(*engine).empty()) id = *engine;
  else if (settings.render_engine && !text::trim(*settings.render_engine).empty())
    id = *settings.render_engine;
  if (id != imagegen::kComfyId) return comfy::to_json(imagegen::engine_status(id));
  auto backend = comfy::backend_from_settings(settings);
  // Settings that yield no backend still give a normal answer, a status holding the error's text.
  if (!backend)
    return comfy::to_json(comfy::ComfyStatus{false, std::nullopt, {}, backend.error().message()});
  return comfy::to_json(comfy::backend_status(*backend));
}

constexpr std::string_view kNoStartScript =
    "No ComfyUI start script found. Set one in Settings \u2192 Rendering, or start ComfyUI "
    "yourself.";

struct ShellSeam {
  std::mutex mu;
  std::optional<std::filesystem::path> shell;
};
ShellSeam& shell_seam() {
  static ShellSeam seam;
  return seam;
}

// Returns a copy, so the lock is released before the process is started.
std::filesystem::path comfyui_shell() {
  ShellSeam& seam = shell_seam();
  std::lock_guard lk(seam.mu);
  return seam.shell.value_or(std::filesystem::path("/bin/bash"));
}

AppError stream_error(std::string text) { return AppError(app_error::Stream{std::move(text)}); }

// The user's start script runs in this instance's process group with its output discarded; the
// double fork of spawn_detached leaves no child to reap, and the script holds none of the
// instance's descriptors (its data-root lock, the command channel) beyond the three standard
// streams.
OJson start_comfyui_cmd() {
  auto loaded = workspace::get_settings();
  const types::Settings settings = loaded ? std::move(*loaded) : types::default_settings();
  std::filesystem::path script;
  // A blank setting counts as unset. A configured path that does not exist is not replaced by the
  // default script; it ends in the error below.
  if (settings.comfyui_start_script && !text::trim(*settings.comfyui_start_script).empty())
    script = *settings.comfyui_start_script;
  else
    script = fsutil::data_root() / "workflows" / "start-comfyui.sh";
  struct stat st {};
  // This tests only that the path exists. The script needs no execute bit, since the shell
  // receives it as an argument.
  if (::stat(script.c_str(), &st) != 0) throw stream_error(std::string(kNoStartScript));
  auto started = process::spawn_detached(comfyui_shell(), {process::path_argument(script)},
                                         {.new_session = false,
                                          .null_stdin = false,
                                          .null_stdout = true,
                                          .null_stderr = true});
  if (!started) {
    // An Io error with a nonzero code gives the system's text for that code, for example 2 for a
    // missing file. Other errors, and an Io error with code 0, give their own message.
    const app_error::Io* io = started.error().get<app_error::Io>();
    const std::string reason =
        io && io->os_code != 0 ? os_error_text(io->os_code) : started.error().message();
    throw stream_error("Couldn't start ComfyUI: " + reason);
  }
  // A path may hold bytes that are not UTF-8, which the JSON library refuses to serialise, so the
  // answered text can differ from the real path.
  return OJson(text::from_utf8_lossy(script.native()));
}

}  // namespace

void set_comfyui_shell_for_testing(std::optional<std::filesystem::path> shell) {
  ShellSeam& seam = shell_seam();
  std::lock_guard lk(seam.mu);
  seam.shell = std::move(shell);
}

void register_image_engine_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("list_image_engines_cmd",
                              [](const Args&) { return list_image_engines_cmd(); });
  dispatcher.register_handler("comfy_status_cmd",
                              [](const Args& args) { return comfy_status_cmd(args.opt_text(0)); });
  dispatcher.register_handler("start_comfyui_cmd", [](const Args&) { return start_comfyui_cmd(); });
}

}  // namespace zorv::app
