// Starting a stdio server: its environment, its own process group and pipes, the drained tail
// of its standard error, the initialize handshake, and the excerpt that failing children add to
// their errors.
#include "mcp_custom/stdio.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "mcp_custom/internal/stdio_wait.hpp"
#include "platform/process.hpp"

namespace zorv::mcp_custom::stdio {

using internal::protocol;
using internal::shown;
using internal::unreachable;

namespace {

using json = nlohmann::json;



}  // namespace

// ---------------------------------------------------------------------------------------------
// The standard-error tail.

struct StderrTail::State {
  // Guards text, cut and closed, which the reader thread writes and the session's owner reads.
  mutable std::mutex mutex;
  mutable std::condition_variable closed_cv;
  std::string text;
  // True once bytes were left out of text. scrub_declared_env_values needs it to know that a value
  // may be broken off at the end.
  bool cut = false;
  bool closed = false;
  Fd pipe;
  // An eventfd that wakes the reader from its endless poll when the tail is destroyed.
  Fd stop;
  // Also looked at between reads: a writer that never lets the pipe run dry must not keep the
  // reader (and the session's drop) waiting.
  std::atomic<bool> stopping{false};
  std::thread reader;
};

StderrTail::StderrTail(Fd pipe) : state_(std::make_shared<State>()) {
  state_->pipe = std::move(pipe);
  state_->stop = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The thread holds a plain pointer to the state. This is enough because the destructor joins the
  // thread before state_ is released.
  state_->reader = std::thread([s = state_.get()] {
    std::array<char, kStderrChunk> chunk;
    while (!s->stopping.load(std::memory_order_relaxed)) {
      // The pipe must be non-blocking: a reader stuck in read() would see neither the stop
      // descriptor nor the flag.
      const ssize_t n = ::read(s->pipe.get(), chunk.data(), chunk.size());
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        pollfd fds[2] = {{s->pipe.get(), POLLIN, 0}, {s->stop.get(), POLLIN, 0}};
        ::poll(fds, 2, -1);
        if (fds[1].revents != 0) break;
        continue;
      }
      // Zero means that every writer has closed the pipe; any other error ends the reader in the
      // same way.
      if (n <= 0) break;
      const std::lock_guard lock(s->mutex);
      const auto got = static_cast<std::size_t>(n);
      // What is kept is the start of the output. Reading goes on past the limit, since a full pipe
      // would block the server. With room for 10 bytes and 30 read, 10 are taken and cut is set.
      if (s->text.size() < kStderrKeptBytes) {
        const std::size_t take = std::min(kStderrKeptBytes - s->text.size(), got);
        s->text += text::from_utf8_lossy(std::string_view(chunk.data(), take));
        if (take < got) s->cut = true;
      } else {
        s->cut = true;
      }
    }
    const std::lock_guard lock(s->mutex);
    s->closed = true;
    s->closed_cv.notify_all();
  });
}

StderrTail::~StderrTail() {
  // The flag is set before the eventfd is written, so the reader stops whether it is between reads
  // or asleep in poll. Without the join, destroying a joinable thread would end the program.
  state_->stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(state_->stop.get(), &one, sizeof one);
  state_->reader.join();
}

std::string StderrTail::text() const {
  const std::lock_guard lock(state_->mutex);
  return state_->text;
}

bool StderrTail::cut() const {
  const std::lock_guard lock(state_->mutex);
  return state_->cut;
}

// Returns false if the reader has not finished within the limit, for example because a surviving
// process still holds the pipe open.
bool StderrTail::wait_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->closed_cv.wait_for(lock, limit, [this] { return state_->closed; });
}

std::shared_ptr<StderrTail> spawn_stderr_tail(Fd pipe) {
  return std::make_shared<StderrTail>(std::move(pipe));
}

// ---------------------------------------------------------------------------------------------
// Excerpts.

std::string scrub_declared_env_values(std::string_view text, const EnvPairs& env, bool cut) {
  // These are views into env. Empty values are left out, as one would match at every position and
  // the replacement loop would not advance.
  std::vector<std::string_view> values;
  for (const auto& [name, value] : env)
    if (!value.empty()) values.emplace_back(value);
  // Longest first: with values "abcd" and "ab", the text "abcd" is replaced whole, where the other
  // order would leave "cd" readable. Equal lengths are sorted by content, so that duplicates stand
  // side by side for unique.
  std::sort(values.begin(), values.end(), [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::string out(text);
  for (const auto value : values) {
    std::string next;
    std::size_t from = 0;
    for (auto at = out.find(value); at != std::string::npos; at = out.find(value, from)) {
      next.append(out, from, at - from);
      next += text::kEllipsis;
      from = at + value.size();
    }
    next.append(out, from);
    out = std::move(next);
  }
  // A value that straddled the tail's limit shows only its first bytes: blank them too.
  if (cut) {
    std::size_t longest = 0;
    for (const auto value : values) {
      // Looks for the longest beginning of a value at the end of the text. For the value "token9"
      // and a text ending in "tok", k runs 5, 4, 3 and the last three bytes are replaced. It
      // starts one below the full length because whole values are already gone.
      for (std::size_t k = std::min(value.size() - 1, out.size()); k > longest; --k) {
        if (std::string_view(out).ends_with(value.substr(0, k))) {
          longest = k;
          break;
        }
      }
    }
    if (longest > 0) out.replace(out.size() - longest, longest, text::kEllipsis);
  }
  return out;
}

// Extends only unreachable and protocol errors. Other kinds, such as the stale-account error, come
// back unchanged unless they are one of these two, as does any error when the server wrote nothing
// but white space.
AppError attach_stderr(AppError error, const LiveSession& session) {
  if (!session.stderr_tail) return error;
  const std::string tail = session.stderr_tail->text();
  const auto trimmed = text::trim(tail);
  if (trimmed.empty()) return error;
  // The trimmed end is the tail's end only when nothing but white space followed it.
  const bool cut = session.stderr_tail->cut();
  // Scrubbed before the text is shortened to an excerpt: shortening first could break a value in
  // two, and it would no longer be found.
  const std::string scrubbed = scrub_declared_env_values(trimmed, session.env, cut);
  const std::string suffix =
      " \xE2\x80\x94 stderr: " +
      text::outside_error_text(scrubbed, {.max = kStderrExcerptChars, .ellipsis = false});
  if (const auto* e = error.get<app_error::McpUnreachable>()) return unreachable(e->text + suffix);
  if (const auto* e = error.get<app_error::McpProtocol>()) return protocol(e->text + suffix);
  return error;
}

// ---------------------------------------------------------------------------------------------
// Start and handshake.

std::vector<std::string> child_environment(const EnvPairs& env) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (const auto name : kInheritedEnvNames) {
    if (const char* value = std::getenv(std::string(name).c_str()))
      vars.emplace_back(std::string(name), value);
  }
  for (const auto& [name, value] : env) {
    // A declared variable replaces an inherited one or an earlier one of the same name, so each
    // name occurs once. With PATH=/usr/bin inherited and PATH=/opt/bin declared, the child sees
    // only /opt/bin.
    std::erase_if(vars, [&](const auto& v) { return v.first == name; });
    vars.emplace_back(name, value);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

namespace {

// The lookup PATH of a bare program name: the one the child receives.
std::optional<std::string> child_path(const std::vector<std::string>& env) {
  // Searched from the back, so the last PATH would win; 5 is the length of "PATH=".
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->starts_with("PATH=")) return it->substr(5);
  return std::nullopt;
}

// Best effort: the notification after the handshake is not answered and its failure ignored.
void write_line(LiveSession& session, const std::string& line, const ExchangeWait& wait) {
  std::size_t written = 0;
  while (written < line.size()) {
    const long n = process::write_without_sigpipe(session.stdin_fd.get(), line.data() + written,
                                                  line.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe is full. Waiting goes on until the exchange is stopped or its deadline passes. The
    // poll lasts at most one second, so both are looked at again even without an event.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(wait.stopped && wait.stopped()) &&
        !(wait.deadline && zorv::clock().now_mono() >= *wait.deadline)) {
      pollfd fds[2] = {{session.stdin_fd.get(), POLLOUT, 0}, {wait.wake_fd, POLLIN, 0}};
      ::poll(fds, 2, 1000);
      continue;
    }
    // Part of a line is in the pipe, so the next message would be glued to it. ensure_session
    // replaces a session marked like this. With nothing written the stream is still at a line
    // boundary and usable.
    if (written > 0) session.half_written = true;
    return;
  }
}

std::expected<void, AppError> handshake(LiveSession& session, const internal::StopWatch& stop) {
  // The same wait serves the request and the closing notification, so both share one deadline.
  auto wait = stop.wait(zorv::clock().now_mono() + kHandshakeTimeout);
  const json params = {{"capabilities", json::object()},
                       {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
                       {"protocolVersion", kProtocolVersion}};
  auto reply = exchange_in(session, "initialize", params, wait);
  // Tested before the interruption: an epoch change also stops the wait, and would otherwise be
  // reported as a cancelled start.
  if (stop.epoch_moved()) return std::unexpected(stale_account_error());
  switch (wait.interrupted) {
    case ExchangeWait::Interrupted::Deadline:
      return std::unexpected(unreachable("stdio MCP server " + shown(session) +
                                         " did not answer within " +
                                         std::to_string(kHandshakeTimeout.count()) + "s"));
    case ExchangeWait::Interrupted::Stopped:
      return std::unexpected(
          unreachable("stdio MCP server " + shown(session) + " start cancelled"));
    case ExchangeWait::Interrupted::No:
      break;
  }
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A reply was received but carries a JSON-RPC error, so this is a protocol error and not an
  // unreachable server.
  if (const auto it = reply->find("error"); it != reply->end())
    return std::unexpected(protocol("MCP handshake with stdio server " + shown(session) +
                                    " failed: " +
                                    text::outside_error_text(it->dump(), kServerTextLimit)));
  write_line(session,
             json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n", wait);
  return {};
}

}  // namespace

std::expected<LiveSession, AppError> spawn_session(std::string_view name,
                                                   std::string_view command,
                                                   const std::vector<std::string>& args,
                                                   const EnvPairs& env, McpPoolEpoch epoch,
                                                   const CancelToken& cancel) {
  const auto failed_start = [&](const AppError& e) {
    const auto* io = e.get<app_error::Io>();
    return unreachable("failed to start " + mcp_client::shown_stdio_server(name, command) + ": " +
                       (io != nullptr ? io->text : e.message()));
  };
  const auto environment = child_environment(env);
  // Taken from the child's environment, so a PATH declared for the server also decides which
  // program is started.
  const auto path = child_path(environment);
  auto exe = process::find_program(command, path ? std::optional<std::string_view>(*path)
                                                 : std::optional<std::string_view>(""));
  if (!exe) return std::unexpected(failed_start(exe.error()));
  auto child = process::spawn_piped(*exe, args, environment);
  if (!child) return std::unexpected(failed_start(child.error()));

  LiveSession session;
  // From here on the handle owns the process: any return or exception that drops the session also
  // kills and reaps the child.
  session.child = ChildGroup(child->pid, std::move(child->record));
  session.name = std::string(name);
  // The child leads its own process group, so its pid is also the group's id.
  session.pgid = static_cast<std::uint32_t>(child->pid);
  session.stdin_fd = std::move(child->stdin_write);
  session.stdout_reader.fd = std::move(child->stdout_read);
  session.stderr_tail = spawn_stderr_tail(std::move(child->stderr_read));
  session.command = std::string(command);
  session.args = args;
  session.env = env;
  // Records the epoch the child was started under; ensure_session reuses it only for requests of
  // that same epoch.
  session.epoch = epoch;

  // Gathers every failure after the spawn in one result, so that the kill and the error excerpt
  // below are written once. The stop watch ends with the lambda, before the kill.
  auto ready = [&]() -> std::expected<void, AppError> {
    const internal::StopWatch stop(epoch, cancel);
    if (auto done = handshake(session, stop); !done) return done;
    if (!epoch_is_current(epoch)) return std::unexpected(stale_account_error());
    return {};
  }();
  if (ready) return session;
  // If the end of the tree cannot be confirmed, that error replaces the one from the handshake,
  // since a process may be left over.
  if (auto killed = terminate_process_tree(session.child, session.pgid); !killed)
    return std::unexpected(std::move(killed.error()));
  // The kill closes the server's end of the pipe. This short wait lets the reader take in the last
  // output before the excerpt is made; if it runs out, the excerpt uses what has arrived.
  session.stderr_tail->wait_closed(internal::kStderrSettle);
  return std::unexpected(attach_stderr(std::move(ready.error()), session));
}

// Returns true when a new child was started and false when the present one is reused; call_tool_at
// depends on the difference. The caller must hold the slot.
std::expected<bool, AppError> ensure_session(PoolEntry& entry, std::string_view name,
                                             std::string_view command,
                                             const std::vector<std::string>& args,
                                             const EnvPairs& env, McpPoolEpoch epoch,
                                             const CancelToken& cancel) {
  if (auto current = require_current_epoch(epoch, entry.session); !current)
    return std::unexpected(std::move(current.error()));
  // Any change of command, arguments or environment needs a new child, because a running one
  // cannot take them on.
  if (entry.session && entry.session->epoch == epoch && entry.session->command == command &&
      entry.session->args == args && entry.session->env == env && !entry.session->half_written) {
    // The name only labels texts: a renamed server keeps its child.
    entry.session->name = std::string(name);
    return false;
  }
  if (entry.session) {
    auto old = std::move(*entry.session);
    entry.session.reset();
    if (auto killed = terminate_process_tree(old.child, old.pgid); !killed) {
      // The session goes back with epoch 0, so a request under a nonzero epoch does not match it.
      // The next call then tries the kill again and does not reuse a child that was already sent
      // SIGKILL.
      old.epoch = 0;
      entry.session = std::move(old);
      return std::unexpected(std::move(killed.error()));
    }
  }
  auto fresh = spawn_session(name, command, args, env, epoch, cancel);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // A last check before the session enters the slot. The explicit kill has a deadline, unlike the
  // destructor that would otherwise end the child.
  if (!epoch_is_current(epoch)) {
    if (auto killed = terminate_process_tree(fresh->child, fresh->pgid); !killed)
      return std::unexpected(std::move(killed.error()));
    return std::unexpected(stale_account_error());
  }
  entry.session = std::move(*fresh);
  // Starts the idle time at the end of the start-up, so the reaper does not count a slow handshake
  // as idleness.
  entry.last_used = zorv::clock().now_mono();
  return true;
}

}  // namespace zorv::mcp_custom::stdio
