#pragma once
// The checks a run_local_shell call passes before a process starts: reading its arguments, the
// shell-string test on the program, the command screens, the working folder inside a granted
// folder, the program resolved (inside a grant when written as a relative path), and the
// child-run description with a cleared environment and an allow-list of variables.
//
// No shell anywhere: the program gets its argument vector exactly as the call passes it.
// Every refusal is AppError Client: 400 for malformed input, 403 for refused shapes and places.
// Threads: any thread that may block on the file system; no shared state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backends/child_run.hpp"
#include "core/error.hpp"

namespace zorv::local_shell {

// The checked arguments of one call.
struct ShellArguments {
  std::string command;
  std::vector<std::string> args;
  std::string workdir;
  std::optional<std::uint64_t> timeout_secs;  // none: the run's default
  bool operator==(const ShellArguments&) const = default;
};

// The keys the tool layer adds to a call's arguments; read past, never changed.
inline constexpr std::string_view kAdmissionKey = "__zorv_shell_admission";
inline constexpr std::string_view kPreparedRunIdKey = "__zorv_prepared_run_id";

// Bounds in bytes of UTF-8 text.
inline constexpr std::size_t kMaxCommandBytes = 16000;
inline constexpr std::size_t kMaxWorkdirBytes = 32768;
inline constexpr std::size_t kMaxArguments = 64;
inline constexpr std::size_t kMaxArgumentBytes = 4096;
inline constexpr std::uint64_t kMaxTimeoutSecs = 300;

// The names passed from this process's environment to the child, in this order.
std::span<const std::string_view> environment_allow_list();

// The arguments as an object of exactly the four keys (the two internal keys ignored), within
// their bounds, the command not a shell string and past the command screens.
[[nodiscard]] std::expected<ShellArguments, AppError> parse_arguments(const nlohmann::json& arguments);

// True when the command holds Unicode white space or one of the shell's twenty characters.
bool program_name_is_shell_form(std::string_view command);

// The catastrophic screen, then the deny table, on the program as written.
[[nodiscard]] std::expected<void, AppError> validate_invocation(std::string_view command,
                                                                std::span<const std::string> args);

// Client 400 with the generic argument message.
AppError invalid_arguments();

// The 403 refusal of a command shape: the one sentence with `reason` inside.
AppError shape_refusal(std::string_view reason);

// The canonical working folder when it is an existing folder (not the root) inside a live
// granted folder and clear of credential folders, the application's data and the system trees.
[[nodiscard]] std::expected<std::filesystem::path, AppError> validate_workdir(std::string_view workdir);

// The child run of the call: a path-form program resolved against `workdir` (canonical, as
// validate_workdir answers it), the deny table again on the program that will start, every
// argument kept out of the application's data, the allow-listed environment only.
[[nodiscard]] std::expected<backends::PreparedChildRun, AppError> prepare_program(
    std::string_view command, std::span<const std::string> args, const std::filesystem::path& workdir);

}  // namespace zorv::local_shell
