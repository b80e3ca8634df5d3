#pragma once
// The zorv-apps tools: the running desktop applications, a path shown in the file browser, a file
// opened in a running application, and the pieces they share (bounded program runs, name checks,
// path checks). Programs are started from argument vectors, never through a shell.
//
// On macOS the running applications come from System Events through `osascript` and the
// reveal and open go through `open -R` and `open -a`. Everywhere else those two programs are
// refused before anything starts (Debian's `open` is another program altogether), so apps_list
// and apps_open_in answer a launch error, and apps_reveal_in_finder shows the folder that holds
// the path through the process's opener (share::reveal_in_finder).
//
// apps_open_in opens nothing that would run: a path on the deny list or inside the application's
// own data, an executable file and a script, application or workflow bundle are refused before
// any program starts.
//
// Threads: any thread but the event loop; every call blocks while its program runs (at most the
// limit, then the program's group is killed and reaped). No state of its own except the runner
// seam for tests.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "tools/dispatch.hpp"

namespace zorv::first_party_apps {

inline constexpr std::chrono::milliseconds kRunLimit{15000};
inline constexpr std::size_t kAppNameCap = 100;
inline constexpr std::size_t kShortcutNameCap = 200;
inline constexpr std::size_t kRunningNamesShown = 20;

// What a bounded run gives back: the exit status and both outputs as bytes.
struct BoundedRun {
  int status = 0;  // the exit code; a program ended by a signal counts as 128 + the signal
  std::string out;
  std::string err;
  bool success() const noexcept { return status == 0; }
};

// Starts `program` (looked up on PATH when it holds no slash) with `args`, standard input from
// nothing, both outputs captured, and waits for it. Config "Could not launch {program}: {system
// text}" when it cannot start; Config "{program} did not answer within {s}s — on macOS this is
// usually an Automation consent prompt waiting on the user." once `limit` passes (the program's
// group killed and reaped first). Off macOS, "osascript" and "open" are refused with Config
// "Could not launch {program}: not available on this platform" before anything starts.
[[nodiscard]] std::expected<BoundedRun, AppError> run_bounded(
    std::string_view program, const std::vector<std::string>& args,
    std::chrono::milliseconds limit = kRunLimit);

// The runner the tools use (run_bounded with the tools' limit unless a test replaces it).
using ProgramRunner = std::function<std::expected<BoundedRun, AppError>(
    std::string_view program, const std::vector<std::string>& args)>;
// Installs a runner (empty: run_bounded back); answers the previous one. Tests only.
ProgramRunner set_program_runner(ProgramRunner runner);

// The lines of `text` trimmed, without empty ones and without repeats (the first stays).
std::vector<std::string> parse_name_list(std::string_view text);

// The names of the running GUI applications, in System Events' order: `osascript` with its six
// arguments; a non-zero status is Config "System Events refused the running-apps query ({err})…".
[[nodiscard]] std::expected<std::vector<std::string>, AppError> running_gui_app_names();

// The trimmed name, or Client 400: "The {label} name is empty.", "The {label} name is too long
// (cap {cap} chars)." (counted in Unicode scalar values) or "The {label} name contains control
// characters — …" (U+0000–U+001F and U+007F–U+009F).
[[nodiscard]] std::expected<std::string, AppError> validate_name(std::string_view name,
                                                                 std::size_t cap,
                                                                 std::string_view label);

// The running name equal to `wanted` byte for byte, else the first equal with ASCII letters
// compared without case, else nothing.
std::optional<std::string> pick_running_app(const std::vector<std::string>& running,
                                            std::string_view wanted);

// The first of `keys` whose value is a JSON string, trimmed; nothing when that value is blank
// (the later keys are not tried) or no key holds a string.
std::optional<std::string> string_argument(const nlohmann::json& args,
                                           std::initializer_list<std::string_view> keys);

// The canonical form of the existing path under `path`, `file` or `target` (links resolved, no
// "~" expansion), or Client 400 "{tool} requires `path` — an existing file or folder." /
// "path \"{arg}\" does not exist ({system text})."
[[nodiscard]] std::expected<std::filesystem::path, AppError> require_existing_path(
    const nlohmann::json& args, std::string_view tool);

// The reason opening `path` (canonical) in an application must be refused, or nothing:
// "it is on Zorv's deny list", "it is inside Zorv's own app data", "opening it would run it".
std::optional<std::string> open_refusal(const std::filesystem::path& path);

// The three tools: their answer, or the error the dispatcher turns into a tool_error result.
[[nodiscard]] std::expected<nlohmann::json, AppError> apps_list(const nlohmann::json& args);
[[nodiscard]] std::expected<nlohmann::json, AppError> apps_reveal_in_finder(
    const nlohmann::json& args);
[[nodiscard]] std::expected<nlohmann::json, AppError> apps_open_in(const nlohmann::json& args);

// apps_list, apps_reveal_in_finder, apps_open_in and h_apps_run_shortcut by their route names.
first_party_mcp::HandlerFamilyTable handlers();

}  // namespace zorv::first_party_apps
