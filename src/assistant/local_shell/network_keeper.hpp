#pragma once
// The keeper of a local command that reaches the network: this executable started with
// kNetworkKeeperFlag as the leader of the command's process group. It starts bubblewrap (the
// private view, in a network namespace of its own) held before the command runs, attaches a
// user-mode network stack to that namespace (slirp4netns, with the host's loopback refused), lets
// the command start once the stack is up, and ends the stack when the view has ended.
//
// Everything it starts stays in its process group, so the supervision's group kill ends all of
// it at once. Both of its children also get the parent-death signal, and the stack ends when the
// keeper's end of its exit pipe closes, so nothing outlives a keeper that was killed alone.

#include <filesystem>
#include <optional>
#include <string_view>

namespace zorv::local_shell {

inline constexpr std::string_view kNetworkKeeperFlag = "--local-shell-network-keeper";

// Exit status of a keeper whose network stack could not be attached; the command never started.
inline constexpr int kNetworkKeeperFailed = 125;

// The keeper's whole run; `argv` are the words after the flag: the slirp4netns program, the
// bubblewrap program and bubblewrap's arguments (absolute programs). Answers bubblewrap's exit
// code (128 + the signal's number when a signal ended it), or kNetworkKeeperFailed with one line
// on standard error when the stack could not be attached. Runs nothing of the application: no
// logger, no services. Single-threaded; for the process entry only.
int network_keeper_main(int argc, char** argv);

// The program started as the keeper: the running executable (a test sets another one).
std::filesystem::path network_keeper_program();
void set_network_keeper_program_for_testing(std::optional<std::filesystem::path> program);

}  // namespace zorv::local_shell
