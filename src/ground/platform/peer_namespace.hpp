#pragma once
// Tells a socket peer that runs below this process in a pid namespace of its own (every local
// command runs in a private view with a fresh pid namespace) from one that shares ours. Linux
// only; reads /proc and holds a pidfd of the peer while it looks, so a peer that exits and
// leaves its process id to another process is never judged by that other process.
//
// Threads: any thread. Nothing here throws.

namespace zorv::peer_namespace {

// True when the process that connected `socket_fd` (a connected Unix domain socket) lives in a
// pid namespace other than this process's, or when that cannot be ruled out: the peer has
// exited, or its namespace cannot be read. False for a peer in our own pid namespace, for a
// peer that our namespace cannot name at all (it lives in no namespace below ours, so it is no
// child view), and when this process cannot read its own namespace (no /proc).
bool peer_in_nested_pid_namespace(int socket_fd);

}  // namespace zorv::peer_namespace
