#pragma once
// zorv::ws_client live socket: the task that keeps one workspace's WebSocket to the sync server
// (run_org_socket) and the live pull it runs (pull_now). The task connects, announces its phase
// in the live registry, pulls once to catch up, then reads frames: generation items, presence
// and channel messages go to the front end, a teammate's change is pulled at once. It pings
// every 30 s, drops a server silent for over 75 s, reconnects with the randomised back-off, and
// ends itself when the session, the account generation or the workspace goes (or at shutdown).
// A refused handshake (HTTP 403) pauses the workspace; a paused workspace is re-checked every
// 30 s without connecting.
//
// Time: every wait reads zorv::clock() (a fake clock moves it; call clock_moved() after moving
// it); the read loop waits for frames in slices of kReadSlice, so a moved clock is seen within
// one slice. Every wait, the connect and the pulls' requests end with the shutdown token.
// Logs: target "zorv_lib::ws_client"; the session token is never part of a log line or error.
// Threads: one task per workspace (the supervisor sees to that); pull_now from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "net/http.hpp"

namespace zorv::ws_client {

inline constexpr std::chrono::seconds kPingPeriod{30};
inline constexpr std::chrono::seconds kIdleLimit{75};
inline constexpr std::chrono::seconds kPausedRecheck{30};
inline constexpr std::chrono::milliseconds kReadSlice{250};
inline constexpr std::chrono::seconds kLiveConnectTimeout{30};
inline constexpr std::chrono::seconds kLivePullTimeout{30};
// A change frame may carry a whole board; a larger message ends the connection as a read error
// and the catch-up pull after reconnecting fetches what it announced.
inline constexpr std::size_t kMaxLiveMessageBytes = std::size_t{4} << 20;
inline constexpr std::string_view kLiveLogTarget = "zorv_lib::ws_client";
inline constexpr std::string_view kLiveProtocol = "zorv";

struct SocketTaskOptions {
  CancelToken shutdown;
  // Connect here instead of the session's server (the address is still built by ws_url). For
  // tests that serve the socket and the pulls from two servers.
  std::optional<std::string> socket_base_url;
  // Told the start and the end of each back-off or pause sleep once they are fixed, before the
  // task waits. For tests that move a fake clock to the end.
  std::function<void(MonoTime from, MonoTime until)> on_sleep;
};

// The client of a socket task's pulls: the sync clients' rules (no redirect to another origin),
// 30 s per request, ended by `shutdown`.
http::ClientOptions live_pull_client_options(const CancelToken& shutdown);

// The value of the handshake's Sec-WebSocket-Protocol header: "zorv, zorv.jwt.<token>"; none
// when the token holds a control character (other than tab) or DEL.
std::optional<std::string> subprotocol_header(std::string_view token);

// The socket task of one workspace: runs until the task ends itself (no session, the account
// generation moved, the workspace left the registry, or shutdown), then calls finish with the
// generation of the last session seen. Blocks the calling thread; never throws.
void run_org_socket(std::string workspace_id, const SocketTaskOptions& options);

// The live pull: with a session whose account write still opens and a workspace that is not
// paused, pull_apply_emit of the workspace through `client`. A failure is logged at debug level
// ("live pull for {} failed: {}") and dropped.
void pull_now(std::string_view workspace_id, const http::Client& client);

}  // namespace zorv::ws_client
