#pragma once
// The private view every local command runs in: a fresh mount namespace (bubblewrap) where each
// of the application's own trees, the folders of the running instances' sockets and locks, and
// every credential tree the deny list names is covered by an empty read-only stand-in (a folder
// for a folder, a file for a file); a process namespace of its own with its own /proc (so no
// /proc/<pid>/root or cwd of an outside process leads back to the real trees, and the command
// channel can tell the view's processes from the user's); and, for a root caller, no capability
// that could lift the covers. The rest of the machine is bound as it is, so programs see the
// user's files and devices as before.
//
// Where the view cannot be made (bubblewrap missing, or its namespace refused on this kernel)
// the command is refused, never run without it.
//
// Threads: any thread; the probe of a bubblewrap program runs once per program file and is
// remembered process-wide under a lock.

#include <cstddef>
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

inline constexpr std::string_view kTooManyEntriesMessage =
    "Local commands first look through the granted folders for files that must stay hidden "
    "from them, and these folders hold too many entries for that.";

// Bounds of the look through the granted folders when a view is built.
inline constexpr std::size_t kMaxWalkedEntries = 500'000;
inline constexpr std::size_t kMaxCovers = 4'096;

// What the view covers, each path canonical, no cover inside another.
struct ViewCovers {
  std::vector<std::filesystem::path> folders;  // each under an empty read-only folder
  std::vector<std::filesystem::path> files;    // each under an empty read-only file
};

// Found now, from what exists: the protected roots; the instances' runtime folders (their
// sockets and locks); in the home folder .ssh, .aws, .gnupg, the keychains (Library/Keychains,
// the user data folder's keyrings) and each entry whose name the deny list names; and inside
// every live granted folder each entry whose name the deny list names (.env, *.pem, id_rsa*,
// a .ssh folder …), found by a walk that follows no link. A deny-named link is covered where it
// leads when that is a file or a folder holding no granted folder; a dangling one needs nothing.
// Errors: Client 403 kTooManyEntriesMessage past kMaxWalkedEntries entries or kMaxCovers covers.
[[nodiscard]] std::expected<ViewCovers, AppError> view_covers();

// `child` rewritten to start inside the view, in `workdir` (canonical). A bare program name is
// looked up on this process's PATH first, exactly where an unwrapped start would look.
// The covers' file stand-in is <data root>/local-shell-view/empty, made here when missing.
// Errors: Client 403 kNoIsolationMessage when no view can be made, kTooManyEntriesMessage as
// view_covers; Io when the stand-in cannot be made; Config "Failed to launch
// {label} at {program}: {reason}" when the program cannot be found (nothing started either way).
[[nodiscard]] std::expected<backends::PreparedChildRun, AppError> isolate(
    backends::PreparedChildRun child, const std::filesystem::path& workdir);

}  // namespace zorv::local_shell
