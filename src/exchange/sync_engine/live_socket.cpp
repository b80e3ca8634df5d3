/*
 * Runs one workspace's live connection as a blocking loop: read the session, open the socket, pull
 * to catch up, then take frames and pings until something ends the connection, and sleep before
 * the next try. The account generation read at the top of a round is carried through that round
 * and checked again around its steps, so an account change ends the work. The functions of a
 * connection return none to go on or a reason text to drop, which travels up through run to the
 * task loop. There only the shutdown reason ends the task; after another one the next round
 * decides afresh from the session and the registry.
 */
#include "sync_engine/live_socket.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "net/websocket.hpp"
#include "store/account_boundary.hpp"
#include "store/identity.hpp"
#include "sync/config.hpp"
#include "sync/session.hpp"
#include "sync_engine/internal/sync_client.hpp"
#include "sync_engine/live_frames.hpp"
#include "sync_engine/live_registry.hpp"
#include "sync_engine/live_supervisor.hpp"
#include "sync_engine/pull.hpp"
#include "sync_engine/sync_loop.hpp"

namespace zorv::ws_client {
namespace {

using Json = nlohmann::json;

// The reasons are views on literals, so they outlive the connection that returns them.
// run_org_socket compares them by text, so none of the others may read like kShuttingDown.
constexpr std::string_view kAccountChanged = "account changed";
constexpr std::string_view kSignedOut = "signed out";
constexpr std::string_view kIdleTimeout = "idle timeout";
constexpr std::string_view kPingSendFailed = "ping send failed";
constexpr std::string_view kClosedByServer = "closed by server";
constexpr std::string_view kReadError = "read error";
// Not a drop the server caused: the process is ending, nothing reconnects.
constexpr std::string_view kShuttingDown = "shutting down";

const std::shared_ptr<spdlog::logger>& live_log() {
  static const std::shared_ptr<spdlog::logger> logger = log::logger(kLiveLogTarget);
  return logger;
}

// Sleeps `d` of clock time; false when the shutdown token ended first.
bool sleep_or_shutdown(std::chrono::nanoseconds d, const SocketTaskOptions& options) {
  const MonoTime from = clock().now_mono();
  // The end is fixed once. A wait that returns early only leads to a shorter one: of 30 s, after a
  // wake-up at 12 s, the loop waits for the remaining 18 s.
  const MonoTime until = from + d;
  if (options.on_sleep) options.on_sleep(from, until);
  for (;;) {
    const MonoTime now = clock().now_mono();
    if (now >= until) return true;
    if (options.shutdown.wait_for(until - now) != CancelReason::None) return false;
  }
}

// The write is closed again on return, so the answer holds for that moment only. Code that needs
// the account to stay the same across a step keeps its own write open.
bool write_opens(std::uint64_t generation) {
  return account_boundary::begin_write(generation).has_value();
}

// One connection of the task: from the socket being up to its drop.
class Connection {
 public:
  Connection(std::string_view workspace_id, std::uint64_t generation, websocket::WebSocket socket,
             const http::Client& client, const CancelToken& shutdown)
      : ws_(workspace_id),
        generation_(generation),
        socket_(std::move(socket)),
        client_(client),
        shutdown_(shutdown) {}

  // The live session: the catch-up pull, then frames and pings until a reason to drop.
  std::string_view run() {
    if (auto reason = pull_and_catch_up()) return *reason;
    actor_ = identity::current_user().id;
    MonoTime next_ping = clock().now_mono();  // the first tick is taken at once
    last_heard_ = next_ping;
    for (;;) {
      if (shutdown_.is_cancelled()) return kShuttingDown;
      const MonoTime now = clock().now_mono();
      if (now >= next_ping) {
        // When a frame waits as well, either may go first.
        if (random().below(2) == 0) {
          // The zero wait only looks for a frame already there. Taking one leaves next_ping in the
          // past, so the ping is still due in the next round and the draw is made again; a steady
          // stream of frames delays a ping but does not shut it out.
          auto ev = socket_.receive(std::chrono::milliseconds(0));
          if (!ev) return read_failure();
          if (ev->kind != websocket::Event::Kind::Timeout) {
            if (auto reason = take(std::move(*ev))) return *reason;
            continue;
          }
        }
        // Counted from now and not from the missed tick, so a long pull is followed by one ping
        // and not a burst: a tick due at 30 s but reached at 100 s puts the next one at 130 s.
        next_ping = now + kPingPeriod;
        if (auto reason = ping_tick(now)) return *reason;
        continue;
      }
      // The cast cuts off fractions of a millisecond, so 0.4 ms left becomes 0; the lower bound of
      // 1 ms below keeps the loop from spinning until the ping is due. With 30 s left the wait is
      // one slice of 250 ms.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_ping - now);
      auto ev = socket_.receive(std::min(kReadSlice, std::max(left, std::chrono::milliseconds(1))));
      if (!ev) return read_failure();
      if (auto reason = take(std::move(*ev))) return *reason;
    }
  }

  // The socket goes with the connection, without a close handshake: a server that stopped
  // reading would hold a close for as long as it stays silent.
  void drop(std::string_view reason) { live_log()->debug("live socket for {} dropped: {}", ws_, reason); }

 private:
  // A receive that failed under a cancelled token counts as shutdown, so the task ends at once
  // instead of backing off for a reconnect.
  std::string_view read_failure() const {
    return shutdown_.is_cancelled() ? kShuttingDown : kReadError;
  }

  // Account and session are looked at here too, because on a quiet connection no frame would bring
  // up the question. Silence is measured at ticks only: last heard at 0 s, the ticks at 30 s and
  // 60 s pass and the one at 90 s drops the connection, being the first beyond 75 s.
  std::optional<std::string_view> ping_tick(MonoTime now) {
    if (!write_opens(generation_)) return kAccountChanged;
    if (!sync::config()) return kSignedOut;
    if (now - last_heard_ > kIdleLimit) return kIdleTimeout;
    if (!socket_.ping()) return kPingSendFailed;
    return std::nullopt;
  }

  // One event; a relevant change is pulled before the next frame is read.
  std::optional<std::string_view> take(websocket::Event ev) {
    bool pull = false;
    if (auto reason = handle(std::move(ev), pull)) return reason;
    if (pull) return pull_and_catch_up();
    return std::nullopt;
  }

  // Only flags a wanted pull instead of running it. pull_and_catch_up calls this while it drains
  // the socket, and a pull started here would nest one inside another for each frame.
  std::optional<std::string_view> handle(websocket::Event ev, bool& pull) {
    using Kind = websocket::Event::Kind;
    switch (ev.kind) {
      case Kind::Text: {
        if (!write_opens(generation_)) return kAccountChanged;
        last_heard_ = clock().now_mono();
        FrameAction action = classify_frame(ev.data, ws_, actor_);
        switch (action.kind) {
          case FrameAction::Kind::Ignore:
            break;
          case FrameAction::Kind::Presence:
            sync::emit_app(action.event, *action.payload);
            break;
          case FrameAction::Kind::GenItem:
          case FrameAction::Kind::ChannelMessage: {
            // The write is held across the event, whereas presence goes out on the check at the
            // top of the case alone.
            auto write = account_boundary::begin_write(generation_);
            if (!write) return kAccountChanged;
            sync::emit_app(action.event, *action.payload);
            break;
          }
          case FrameAction::Kind::Pull:
            pull = true;
            break;
        }
        return std::nullopt;
      }
      case Kind::Ping:  // the session has answered it with a Pong of the same payload
      case Kind::Pong:
        last_heard_ = clock().now_mono();
        return std::nullopt;
      case Kind::Closed:
        return kClosedByServer;
      // A binary frame is ignored and does not count as a sign of life.
      case Kind::Binary:
      case Kind::Timeout:
        return std::nullopt;
    }
    return std::nullopt;
  }

  // A pull, then whatever arrived meanwhile without waiting: its events in order, and one more
  // pull when any of it was a relevant change. N changes announced during a pull cost one pull.
  std::optional<std::string_view> pull_and_catch_up() {
    for (bool again = true; again;) {
      again = false;
      // A failed pull is not repeated here: pull_now drops the error, and only a frame read below
      // sets again.
      pull_now(ws_, client_);
      // A pull may outlast the idle limit; the server was not silent meanwhile, the pull was.
      last_heard_ = clock().now_mono();
      for (;;) {
        // Asked before each frame, so a server that keeps sending cannot hold up the shutdown.
        if (shutdown_.is_cancelled()) return kShuttingDown;
        auto ev = socket_.receive(std::chrono::milliseconds(0));
        if (!ev) return read_failure();
        if (ev->kind == websocket::Event::Kind::Timeout) break;
        bool pull = false;
        if (auto reason = handle(std::move(*ev), pull)) return reason;
        again = again || pull;
      }
    }
    return std::nullopt;
  }

  std::string ws_;
  std::uint64_t generation_;
  websocket::WebSocket socket_;
  // Borrowed from run_org_socket, whose client outlives each connection.
  const http::Client& client_;
  CancelToken shutdown_;
  std::string actor_;
  // The last text, ping or pong, or the end of the last pull if that was later.
  MonoTime last_heard_{};
};

std::expected<websocket::WebSocket, http::HttpError> connect_live(const sync::SyncConfig& config,
                                                                   std::string_view workspace_id,
                                                                   const SocketTaskOptions& options) {
  const std::string& base = options.socket_base_url ? *options.socket_base_url : config.base_url;
  // An unfit address or token fails before anything is sent, in the same error type as a failed
  // connect, so the task has one failure path for both.
  const std::optional<std::string> url = ws_url(base, workspace_id);
  if (!url)
    return std::unexpected(http::HttpError{http::HttpErrorKind::Other,
                                           "unsupported server url " + http::loggable_url(base)});
  std::optional<std::string> protocols = subprotocol_header(config.token);
  if (!protocols)
    return std::unexpected(http::HttpError{
        http::HttpErrorKind::Other, "bad subprotocol header: control character in the session token"});
  websocket::ConnectOptions connect;
  connect.connect_timeout = kLiveConnectTimeout;
  connect.headers.push_back(http::Header{"Sec-WebSocket-Protocol", std::move(*protocols), true});
  connect.max_message_bytes = kMaxLiveMessageBytes;
  return websocket::WebSocket::connect(*url, std::move(connect), options.shutdown);
}

}  // namespace

http::ClientOptions live_pull_client_options(const CancelToken& shutdown) {
  http::ClientOptions options = sync_engine::sync_loop_client_options(shutdown);
  options.total_timeout = kLivePullTimeout;
  return options;
}

std::optional<std::string> subprotocol_header(std::string_view token) {
  // Checked before the value is put together, as a line break in the token would end the header
  // line early.
  if (!sync::token_is_usable(token)) return std::nullopt;
  std::string value(kLiveProtocol);
  value.append(", ").append(kLiveProtocol).append(".jwt.").append(token);
  return value;
}

void pull_now(std::string_view workspace_id, const http::Client& client) {
  const std::optional<sync::SyncConfig> config = sync::config();
  if (!config) return;
  {
    // Closed before the pull starts, since the pull waits on the network and opens writes of its
    // own.
    auto write = account_boundary::begin_write(config->account_generation);
    if (!write || sync::is_paused(workspace_id)) return;
  }
  if (auto pulled = sync_engine::pull_apply_emit(*config, client, workspace_id); !pulled)
    live_log()->debug("live pull for {} failed: {}", workspace_id, pulled.error().message());
}

void run_org_socket(std::string workspace_id, const SocketTaskOptions& options) {
  const CancelToken& shutdown = options.shutdown;
  const http::Client client = sync_engine::internal::build_client_or_plain(live_pull_client_options(shutdown));
  Backoff backoff;
  // Stays empty when no session was ever read; finish then emits nothing.
  std::optional<std::uint64_t> seen_generation;
  try {
    while (!shutdown.is_cancelled()) {
      const std::optional<sync::SyncConfig> config = sync::config();
      if (!config) break;
      const std::uint64_t generation = config->account_generation;
      seen_generation = generation;
      {
        auto write = account_boundary::begin_write(generation);
        if (!write || !org_joined(workspace_id)) break;
        if (sync::is_paused(workspace_id)) {
          set_phase(workspace_id, LivePhase::Disconnected);
          // Without the release the write would stay open through the whole pause sleep, as its
          // scope lasts until the continue.
          write->release();
          if (!sleep_or_shutdown(kPausedRecheck, options)) break;
          continue;
        }
        set_phase(workspace_id, LivePhase::Connecting);
      }

      auto socket = connect_live(*config, workspace_id, options);
      // Comes before the error is looked at, so a connect cut short by shutdown is neither logged
      // nor slept on.
      if (shutdown.is_cancelled()) break;
      if (!socket) {
        // After the pause this round still ends with the phase and the back-off below; the next
        // one finds the workspace paused and stops connecting.
        if (socket.error().status == 403) {
          if (auto write = account_boundary::begin_write(generation))
            sync::pause_workspace_because(workspace_id, sync::kNotAMemberReason);
        } else {
          live_log()->debug("live socket connect for {} failed: {}", workspace_id, socket.error().text);
        }
      } else {
        {
          auto write = account_boundary::begin_write(generation);
          if (!write) break;  // the socket goes with this scope
          // Reset only once the socket is up, so repeated failures keep lengthening their own
          // series.
          backoff.reset();
          set_phase(workspace_id, LivePhase::Connected);
          live_log()->info("live socket up for workspace {}", workspace_id);
        }
        Connection connection(workspace_id, generation, std::move(*socket), client, shutdown);
        const std::string_view reason = connection.run();
        connection.drop(reason);
        if (reason == kShuttingDown) break;
      }

      {
        auto write = account_boundary::begin_write(generation);
        if (!write) break;
        set_phase(workspace_id, LivePhase::Disconnected);
      }
      if (!sleep_or_shutdown(backoff.next_delay(), options)) break;
    }
  } catch (const std::exception& e) {
    // Nothing above is meant to throw; a task that did must still leave its entry free.
    live_log()->warn("live socket task for {} failed: {}", workspace_id, e.what());
  }
  // Reached from each way out, a caught exception included. Were it skipped, the entry would stay
  // marked as running and the supervisor would not start another task for the workspace.
  finish(workspace_id, seen_generation);
}

}  // namespace zorv::ws_client
