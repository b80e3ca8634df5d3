#pragma once
// The two static screens every local command passes before anything starts: the catastrophic
// shapes of the whole command line (escalation, forced pushes, root deletions, device writes,
// fork bombs), and the deny table keyed on the program's name with its fixed reasons.
//
// Pure functions of their inputs apart from the last rule of the deny table, which asks the
// folder deny list and the protected trees about every argument (reading the file system only
// to make the protected roots canonical). Never fail; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv::local_shell {

// True when the command line (the program, then each argument after one space), lower-cased
// in ASCII, stripped of quotes, backslashes and backticks and cut into words, has one of the
// catastrophic shapes.
bool catastrophic_command_shapes(std::string_view program, std::span<const std::string> args);

// The reason of the first deny rule that the program and its arguments match, or nothing.
// The reasons are written to stand inside the refusal sentence (lower-case start, no stop).
std::optional<std::string> command_deny_reason(std::string_view program,
                                               std::span<const std::string> args);

// The first argument that is empty or does not begin with "-", lower-cased in ASCII; nothing
// when every argument begins with "-".
std::optional<std::string> subcommand(std::span<const std::string> args);

// True for the commands that the deny table lets through and that need the network: a package
// manager of list G (name or stem, as the table reads them), and git whose subcommand is clone,
// fetch, pull or ls-remote. Every other command runs without any network.
bool needs_network(std::string_view program, std::span<const std::string> args);

// Reasons shared with the invocation checks.
inline constexpr std::string_view kProtectedArgumentReason =
    "a word in it points into Zorv's own app data, which holds the session token and provider "
    "keys and is never exposed to tools";

// The word lists of the deny table, exposed for the tests that count them.
std::span<const std::string_view> launcher_words();           // A
std::span<const std::string_view> network_client_words();     // B
std::span<const std::string_view> disk_tool_words();          // C
std::span<const std::string_view> file_tool_words();          // D
std::span<const std::string_view> system_installer_words();   // E
std::span<const std::string_view> interpreter_words();        // F
std::span<const std::string_view> package_manager_words();    // G

}  // namespace zorv::local_shell
