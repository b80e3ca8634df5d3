#pragma once
// apps_run_shortcut: one of the user's Shortcuts run by name through the Shortcuts program
// ("/usr/bin/shortcuts run <name>", two arguments, no shell) as a managed child run under the
// call's run id: 120 seconds at most, cancellable by its id, its output tails scrubbed of
// secret-shaped text. A Shortcut that fails, times out or is cancelled answers a normal result.
// Where the program is missing (every system but macOS) the answer is the launch error.
//
// Threads: blocks the calling thread (any but the event loop) for the whole run; no account
// write is held while the Shortcut runs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace zorv::first_party_apps {

inline constexpr std::chrono::milliseconds kShortcutLimit{120000};
inline constexpr std::string_view kShortcutsProgram = "/usr/bin/shortcuts";

// The run: the name (`name`, `shortcut`, `shortcutName`; Client 400 "apps_run_shortcut requires
// `name` — a shortcut from `shortcuts list`." without one), validate_name with 200 and
// "shortcut", the run id of the call, the system's temporary folder, then
// {"cancelled","duration_ms","exit_code","run_id","shortcut","stderr_tail","stdout_tail",
// "timed_out"}. `program` and `limit` are the tool's fixed values; tests pass their own.
[[nodiscard]] std::expected<nlohmann::json, AppError> apps_run_shortcut(
    const nlohmann::json& args, std::uint64_t generation,
    const std::filesystem::path& program = std::filesystem::path(kShortcutsProgram),
    std::chrono::milliseconds limit = kShortcutLimit);

// The tool: an account write for `generation` opened and closed as a check (its refusal is the
// answer and nothing runs), then apps_run_shortcut on the calling thread.
[[nodiscard]] std::expected<nlohmann::json, AppError> h_apps_run_shortcut(
    const nlohmann::json& args, std::uint64_t generation);

}  // namespace zorv::first_party_apps
