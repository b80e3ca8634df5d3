// The stdio line framing (one compact JSON object per line, replies matched by id) and the
// exchange of one request under its deadline and the pool epoch.
#include "mcp_custom/stdio.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/clock_wait.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "mcp_custom/internal/stdio_wait.hpp"
#include "platform/process.hpp"

namespace zorv::mcp_custom::stdio {

using internal::named;
using internal::protocol;
using internal::shown;
using internal::unreachable;

namespace {

using json = nlohmann::json;
using Interrupted = ExchangeWait::Interrupted;

constexpr std::size_t kReadChunk = 64 * 1024;



// Why the wait is over before the child answered, if it is.
Interrupted interruption(const ExchangeWait& wait) {
  if (wait.stopped && wait.stopped()) return Interrupted::Stopped;
  if (wait.deadline && zorv::clock().now_mono() >= *wait.deadline) return Interrupted::Deadline;
  return Interrupted::No;
}

// Waits until `fd` is ready for `events`, the wake descriptor fires, or a clock slice passes
// (the caller then looks at the deadline again).
void wait_ready(int fd, short events, const ExchangeWait& wait) {
  auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kClockWaitSlice);
  if (wait.deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wait.deadline -
                                                                   zorv::clock().now_mono());
    slice = std::clamp(left, std::chrono::milliseconds{0}, slice);
  }
  pollfd fds[2] = {{fd, events, 0}, {wait.wake_fd, POLLIN, 0}};
  ::poll(fds, wait.wake_fd >= 0 ? 2 : 1, static_cast<int>(slice.count()));
}

// The decoder's words for the first invalid byte.
std::string utf8_error_text(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t at = pos;
    bool valid = true;
    text::next_code_point(line, pos, &valid);
    if (!valid) return "invalid utf-8 sequence at byte " + std::to_string(at);
  }
  return "invalid utf-8";
}

// The id of a reply: a plain non-negative integer, or a string of decimal digits with at most
// one leading "+".
bool id_matches(const json& value, std::uint64_t id) {
  if (!value.is_object()) return false;
  const auto it = value.find("id");
  if (it == value.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
  if (!it->is_string()) return false;
  std::string_view digits = it->get_ref<const std::string&>();
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  std::uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  return ec == std::errc() && end == digits.data() + digits.size() && parsed == id;
}

enum class LineRead { Line, Ended, Failed, Interrupted };

// One line from the reader into `line` (without its line feed), at most kMaxLineBytes with the
// line feed. Unconsumed bytes stay in the reader, also when the wait is interrupted.
LineRead read_line(LiveSession& s, std::string& line, AppError& error, ExchangeWait& wait) {
  auto& r = s.stdout_reader;
  for (;;) {
    const auto newline = r.buffer.find('\n', r.start);
    if (newline != std::string::npos) {
      if (newline + 1 - r.start > kMaxLineBytes) {
        error = protocol("stdio MCP server " + shown(s) + " sent an oversized message");
        return LineRead::Failed;
      }
      line.assign(r.buffer, r.start, newline - r.start);
      r.start = newline + 1;
      return LineRead::Line;
    }
    if (r.buffer.size() - r.start > kMaxLineBytes) {
      error = protocol("stdio MCP server " + shown(s) + " sent an oversized message");
      return LineRead::Failed;
    }
    if (r.start > 0) {
      r.buffer.erase(0, r.start);
      r.start = 0;
    }
    const std::size_t had = r.buffer.size();
    r.buffer.resize(had + kReadChunk);
    const ssize_t n = ::read(r.fd.get(), r.buffer.data() + had, kReadChunk);
    const int err = errno;
    r.buffer.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) continue;
    if (n == 0) {
      if (had == 0) return LineRead::Ended;
      line.assign(r.buffer);
      r.buffer.clear();
      return LineRead::Line;
    }
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      error = unreachable("stdio MCP server " + shown(s) + " read failed (" +
                          os_error_text(err) + ")");
      return LineRead::Failed;
    }
    if (auto why = interruption(wait); why != Interrupted::No) {
      wait.interrupted = why;
      return LineRead::Interrupted;
    }
    wait_ready(r.fd.get(), POLLIN, wait);
  }
}

AppError interrupted_error() { return unreachable("stdio MCP exchange interrupted"); }

}  // namespace

std::expected<json, AppError> exchange_in(LiveSession& session, std::string_view method,
                                          const json& params, ExchangeWait& wait) {
  const std::uint64_t id = session.next_id++;
  std::string line = json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}
                         .dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');

  std::size_t written = 0;
  while (written < line.size()) {
    const long n = process::write_without_sigpipe(session.stdin_fd.get(), line.data() + written,
                                                  line.size() - written);
    const int err = errno;
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      if (auto why = interruption(wait); why != Interrupted::No) {
        wait.interrupted = why;
        if (written > 0) session.half_written = true;
        return std::unexpected(interrupted_error());
      }
      wait_ready(session.stdin_fd.get(), POLLOUT, wait);
      continue;
    }
    if (written > 0) session.half_written = true;
    return std::unexpected(unreachable("stdio MCP server " + shown(session) +
                                       " closed its stdin (" +
                                       (n == 0 ? std::string("no bytes accepted")
                                               : os_error_text(err)) +
                                       ")"));
  }

  std::string text;
  AppError error = interrupted_error();
  for (;;) {
    switch (read_line(session, text, error, wait)) {
      case LineRead::Failed:
        return std::unexpected(std::move(error));
      case LineRead::Interrupted:
        return std::unexpected(interrupted_error());
      case LineRead::Ended:
        return std::unexpected(unreachable("stdio MCP server " + shown(session) +
                                           " exited without answering " + named(method)));
      case LineRead::Line:
        break;
    }
    if (!text::is_valid_utf8(text))
      return std::unexpected(protocol("stdio MCP server " + shown(session) +
                                      " sent non-UTF-8 output (" + utf8_error_text(text) + ")"));
    const auto trimmed = text::trim(text);
    if (trimmed.empty()) continue;
    // A line nested past the reader's limit may be the reply itself, which then never comes in
    // a form that reads: the exchange ends now instead of at its deadline.
    if (auto deep = zorv::json::nesting_error(trimmed))
      return std::unexpected(protocol("stdio MCP server " + shown(session) +
                                      " sent a message nested too deep (" + deep->message() +
                                      ")"));
    auto value = zorv::json::parse_outside_or_discarded(trimmed);
    if (value.is_discarded()) continue;
    if (id_matches(value, id)) return value;
  }
}

std::expected<json, AppError> rpc_result(const json& reply,
                                         const std::optional<LiveSession>& slot) {
  if (const auto it = reply.find("error"); it != reply.end()) {
    std::string message = "request failed";
    if (it->is_object()) {
      if (const auto m = it->find("message"); m != it->end() && m->is_string())
        message = text::outside_error_text(m->get_ref<const std::string&>(), kServerTextLimit);
    }
    return std::unexpected(protocol("stdio server " + (slot ? shown(*slot) : "?") + ": " +
                                    message));
  }
  if (const auto it = reply.find("result"); it != reply.end()) return *it;
  return json(nullptr);
}

namespace {


// Takes the session out and kills its group. The step's error stands when the kill is
// verified (with the child's standard error when `with_stderr`); otherwise the session goes
// back with epoch 0 and the kill's error stands.
AppError end_session(PoolEntry& entry, AppError step_error, bool with_stderr = false) {
  auto session = std::move(*entry.session);
  entry.session.reset();
  if (auto killed = terminate_process_tree(session.child, session.pgid); !killed) {
    session.epoch = 0;
    entry.session = std::move(session);
    return std::move(killed.error());
  }
  if (!with_stderr) return step_error;
  if (session.stderr_tail) session.stderr_tail->wait_closed(internal::kStderrSettle);
  return attach_stderr(std::move(step_error), session);
}

}  // namespace

std::expected<json, AppError> run_exchange(PoolEntry& entry, std::string_view method,
                                           const json& params, McpPoolEpoch epoch,
                                           const CancelToken& cancel) {
  if (auto current = require_current_epoch(epoch, entry.session); !current)
    return std::unexpected(std::move(current.error()));
  if (!entry.session) return std::unexpected(protocol("stdio session vanished mid-request"));
  const std::string server = shown(*entry.session);
  const internal::StopWatch stop(epoch, cancel);
  auto wait = stop.wait(zorv::clock().now_mono() + kExchangeTimeout);

  auto reply = exchange_in(*entry.session, method, params, wait);
  if (stop.epoch_moved()) return std::unexpected(end_session(entry, stale_account_error()));
  if (wait.interrupted == ExchangeWait::Interrupted::Stopped) {
    // The caller stopped waiting. A whole request line leaves the session usable (a late reply
    // is dropped by its id); half a line would swallow the next request.
    const AppError cancelled = unreachable("stdio MCP server " + server + " call " +
                                           cancel_reason_text(cancel.reason()));
    if (entry.session->half_written) return std::unexpected(end_session(entry, cancelled));
    return std::unexpected(cancelled);
  }
  if (wait.interrupted == ExchangeWait::Interrupted::Deadline)
    return std::unexpected(end_session(
        entry, unreachable("stdio MCP server " + server + " did not answer within " +
                           std::to_string(kExchangeTimeout.count()) + "s")));
  if (!reply)
    return std::unexpected(end_session(entry, std::move(reply.error()), true));
  entry.last_used = zorv::clock().now_mono();
  return reply;
}

}  // namespace zorv::mcp_custom::stdio
