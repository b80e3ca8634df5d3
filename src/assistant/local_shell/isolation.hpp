#pragma once
// The private view every local command runs in: a fresh mount namespace (bubblewrap) where each
// of the application's own trees is covered by an empty read-only folder, a process namespace of
// its own with its own /proc (so no /proc/<pid>/root or cwd of an outside process leads back to
// the real trees), and, for a root caller, no capability that could lift the covers. The rest of
// the machine is bound as it is, so programs see the user's files and devices as before.
//
// Where the view cannot be made (bubblewrap missing, or its namespace refused on this kernel)
// the command is refused, never run without it.
//
// Threads: any thread; the probe of a bubblewrap program runs once per program file and is
// remembered process-wide under a lock.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backends/child_run.hpp"
#include "core/error.hpp"

namespace zorv::local_shell {

inline constexpr std::string_view kNoIsolationMessage =
    "Local commands need an isolated view of the application's data, which this system cannot "
    "provide.";

// The trees covered inside the view: the protected roots that exist as folders, canonical, with
// any tree inside another dropped (the outer cover hides it already).
std::vector<std::filesystem::path> covered_trees();

// `child` rewritten to start inside the view, in `workdir` (canonical). A bare program name is
// looked up on this process's PATH first, exactly where an unwrapped start would look.
// Errors: Client 403 kNoIsolationMessage when no view can be made; Config "Failed to launch
// {label} at {program}: {reason}" when the program cannot be found (nothing started either way).
[[nodiscard]] std::expected<backends::PreparedChildRun, AppError> isolate(
    backends::PreparedChildRun child, const std::filesystem::path& workdir);

}  // namespace zorv::local_shell
