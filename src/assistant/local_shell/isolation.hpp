#pragma once
// The private view every local command runs in (bubblewrap), built from what the command may
// see: the whole file system read-only; bubblewrap's minimal /dev; a /proc of the view's own
// process namespace; empty, size-capped and throw-away /tmp, /var/tmp, /dev/shm, /run and
// /var/run; the home folder as an empty, size-capped, throw-away folder that holds, read-only,
// the folders of the child's PATH that lie in it with what their links lead to (so the user's own
// tools start); then every granted folder bound back writable at its canonical path. Last come
// the covers: each of the application's own trees, the folders of the running instances' sockets
// and locks, and every deny-named entry of a granted folder, wherever the view still shows them,
// become empty read-only stand-ins. TMPDIR, TMP and TEMP name the view's /tmp.
//
// Every command runs in a network namespace of its own. Those that need the network (the package
// managers and git's clone, fetch, pull and ls-remote, see needs_network) get a user-mode stack
// in it through the network keeper (network_keeper.hpp), which reaches other hosts but never this
// machine's loopback services or abstract sockets, and a resolv.conf naming the stack's resolver.
// Every other command has no network at all.
//
// Where the view cannot be made (bubblewrap missing, its namespaces refused, an option it does
// not know, slirp4netns missing for a command that needs it) the command is refused, never run in
// a weaker view.
//
// Threads: any thread; the probe of a bubblewrap program (and of the network stack) runs once per
// program file and is remembered process-wide under a lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "backends/child_run.hpp"
#include "core/error.hpp"

namespace zorv::local_shell {

inline constexpr std::string_view kNoIsolationMessage =
    "Local commands need an isolated view of the application's data, which this system cannot "
    "provide.";

inline constexpr std::string_view kNoNetworkIsolationMessage =
    "Local commands that reach the network need a private network stack (slirp4netns), which this "
    "system cannot provide.";

inline constexpr std::string_view kTooManyEntriesMessage =
    "Local commands first look through the granted folders for files that must stay hidden "
    "from them, and these folders hold too many entries for that.";

// Bounds of the look through the granted folders (and the PATH folders in the home folder) when
// a view is built.
inline constexpr std::size_t kMaxWalkedEntries = 500'000;
inline constexpr std::size_t kMaxCovers = 4'096;

// Sizes of the view's empty folders; a write past one fails with "No space left on device".
inline constexpr std::uint64_t kHomeBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kTmpBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kVarTmpBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kShmBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kRunBytes = std::uint64_t{16} << 20;

// `child` rewritten to start inside the view, in `workdir` (canonical). A bare program name is
// looked up on this process's PATH first, exactly where an unwrapped start would look. The
// covers' file stand-in and the stack's resolv.conf live in <data root>/local-shell-view, made
// here when missing.
// Errors: Client 403 kNoIsolationMessage when no view can be made, kNoNetworkIsolationMessage
// when the command needs the network and no stack can be attached, kTooManyEntriesMessage past
// kMaxWalkedEntries entries or kMaxCovers covers; Io when a stand-in cannot be made; Config
// "Failed to launch {label} at {program}: {reason}" when the program cannot be found (nothing
// started either way).
[[nodiscard]] std::expected<backends::PreparedChildRun, AppError> isolate(
    backends::PreparedChildRun child, const std::filesystem::path& workdir);

}  // namespace zorv::local_shell
