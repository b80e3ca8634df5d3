#pragma once
// Browser sign-ins that end in a redirect to 127.0.0.1: a one-shot loopback listener that serves
// the browser's callback request, answers it with a small HTML page and hands the outcome (an
// authorization code or an AppError) to whoever waits for it through a one-shot channel; and the
// OAuth code capture of the Google and Frame.io sign-ins built on it (attempt keys, begin and
// capture), plus the Google profile request.
//
// Listeners: a Boost.Asio acceptor bound on 127.0.0.1, served by one task of the runtime
// (TaskRuntime's executor) that runs the acceptor's I/O until the outcome is decided; its
// listening time-out is a runtime timer (zorv::clock() time). Connections are served as they
// come; the first that delivers a complete request line (up to its first line feed, or 8,192
// bytes) decides the outcome through the caller's judge. A connection that closes or fails
// before a line gets no page and decides nothing. ListenerTask::abort() closes the listener and
// waits for its task; the task also ends at the runtime's shutdown.
//
// Threads: every function may be called from any thread. Waits (capture, Receiver::wait) block
// the calling thread; pool tasks call runtime::declare_long_running() before them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "net/http.hpp"

namespace zorv::runtime {
class Executor;
class Timers;
}  // namespace zorv::runtime

namespace zorv::oauth_loopback {

inline constexpr std::string_view kBindAddress = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 17401;
inline constexpr std::chrono::seconds kDefaultListenTimeout{180};
inline constexpr std::chrono::seconds kDefaultCaptureWait{210};
inline constexpr std::chrono::seconds kCaptureExtraWait{30};
inline constexpr std::size_t kRequestBufferBytes = 8192;
inline constexpr std::string_view kCloseScript =
    "<script>setTimeout(function(){window.close()},800)</script>";

inline constexpr std::string_view kCsprngUnavailable =
    "Could not generate a secure sign-in token (OS CSPRNG unavailable). Try again.";
inline constexpr std::string_view kListenerStopped =
    "Sign-in listener stopped before a callback arrived. Try again.";
inline constexpr std::string_view kAttemptGone =
    "That sign-in attempt is no longer in progress — start it again.";
inline constexpr std::string_view kCaptureTimedOut =
    "Timed out waiting for Google sign-in. Try again.";
inline constexpr std::string_view kStateMismatch =
    "OAuth state mismatch — sign-in aborted. Try again.";
inline constexpr std::string_view kMissingCode = "OAuth callback missing code parameter";
inline constexpr std::string_view kNoRuntime = "Sign-in listeners are not available.";

// ---------------------------------------------------------------------------------------------
// Pieces shared by every loopback sign-in

// Fills `out` from OpenSSL's RAND_bytes; false when the source fails.
bool secure_random(std::span<unsigned char> out);
// Test hook: replaces the random source (empty restores RAND_bytes).
void set_random_source_for_testing(std::function<bool(std::span<unsigned char>)> source);

// "+" is a space, "%XX" (either case) the byte; a "%" without two hex digits stays. The bytes are
// then read as UTF-8 with invalid sequences replaced.
std::string urlencoding_decode(std::string_view text);

// The request target (second word of the first line) of a request text; none without a line or
// a second word.
std::optional<std::string_view> request_target(std::string_view request);
// The query of a target: after the first "?", up to a second "?"; none without a "?".
std::optional<std::string_view> target_query(std::string_view target);

struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
};
// The decoded non-empty `code` and `state` of the request line's query (the last of each wins).
CallbackParams parse_callback_from_http_request(std::string_view request);

// One whole HTTP answer: status line, Content-Type, Content-Length, Connection: close, and the
// result page with `doc_title` as the document's title. The closing script is added when
// `status` starts with `script_prefix`.
std::string page_response(std::string_view status, std::string_view doc_title,
                          std::string_view title, std::string_view message,
                          std::string_view script_prefix);
// The page of the code capture ("Zorv", script on "200").
std::string capture_page(std::string_view status, std::string_view title,
                         std::string_view message);

// ---------------------------------------------------------------------------------------------
// One-shot outcome channel

using Outcome = std::expected<std::string, AppError>;

namespace internal {
struct ChannelState;
}

// The sending end; dropping it unsent closes the channel.
class Sender {
 public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept;
  ~Sender();
  // Delivers the outcome unless the receiver is gone (then it is dropped). Once only.
  void send(Outcome outcome);

 private:
  friend std::pair<Sender, class Receiver> make_channel();
  std::shared_ptr<internal::ChannelState> s_;
};

class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept;
  ~Receiver();

  struct Received {
    enum class Kind : std::uint8_t { Value, Closed, TimedOut } kind = Kind::Closed;
    std::optional<Outcome> outcome;  // with Value
  };
  // Waits up to `limit` (zorv::clock() time; none: without limit) for the outcome.
  Received wait(std::optional<std::chrono::nanoseconds> limit);

 private:
  friend std::pair<Sender, Receiver> make_channel();
  std::shared_ptr<internal::ChannelState> s_;
};

std::pair<Sender, Receiver> make_channel();

// ---------------------------------------------------------------------------------------------
// Listeners

// Where listener tasks run and what times them; both must outlive every task started on them.
// `shutdown` ending closes every running listener.
struct TaskRuntime {
  runtime::Executor* tasks = nullptr;
  runtime::Timers* timers = nullptr;
  CancelToken shutdown;
};

// The process's task runtime (set once at start; clear it before the runtime goes).
void install_task_runtime(std::optional<TaskRuntime> rt);
std::optional<TaskRuntime> installed_task_runtime();

namespace internal {
struct ListenerState;
}

// A TCP listener bound on 127.0.0.1 and listening, not yet served. Move-only; dropping it closes
// the socket.
class Listener {
 public:
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  // The bind (or listen) error's text on failure.
  static std::expected<Listener, std::string> bind(std::uint16_t port);
  // The bound port; the error's text when the local address cannot be read.
  std::expected<std::uint16_t, std::string> local_port() const;

 private:
  friend class ListenerTask;
  Listener();
  std::unique_ptr<internal::ListenerState> s_;
};

// How the first complete request decides: the whole HTTP answer to write, then the outcome.
struct Verdict {
  std::string response;
  Outcome outcome;
};
using Judge = std::function<Verdict(std::string_view request_text)>;

// One running listener. The outcome goes to `sender` once the answer has been written (or when
// the time-out runs out first, or accepting fails); an abort sends nothing, which closes the
// channel.
class ListenerTask {
 public:
  // Starts serving `listener` on rt's executor. `timeout` none: no time limit. `timeout_error`
  // is the outcome when the time runs out first. A refused job (the runtime has stopped) drops
  // `sender` at once.
  static std::shared_ptr<ListenerTask> start(const TaskRuntime& rt, Listener listener,
                                             Judge judge,
                                             std::optional<std::chrono::nanoseconds> timeout,
                                             AppError timeout_error, Sender sender);
  ~ListenerTask();  // abort()
  ListenerTask(const ListenerTask&) = delete;
  ListenerTask& operator=(const ListenerTask&) = delete;

  // Closes the listener and its connections and waits until the task has ended. Not from the
  // task itself. Nothing happens to a task that has ended.
  void abort();
  bool finished() const;
  // Waits until the task has ended on its own or by abort.
  void join();

  struct Impl;
  explicit ListenerTask(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// The OAuth code capture (Google, Frame.io)

// The attempt key: 64 lower-case hex digits from 32 random bytes, or Client 500 kCsprngUnavailable.
[[nodiscard]] std::expected<std::string, AppError> generate_state();

struct CaptureOptions {
  std::uint16_t default_port = kDefaultPort;
  std::chrono::seconds default_listen_timeout = kDefaultListenTimeout;
  std::chrono::seconds default_capture_wait = kDefaultCaptureWait;
  std::chrono::seconds capture_extra_wait = kCaptureExtraWait;
};

// PENDING and LISTENER_TASKS of one process (tests make their own).
class CodeCapture {
 public:
  explicit CodeCapture(TaskRuntime rt, CaptureOptions options = {});
  ~CodeCapture();  // aborts every listener and waits for them
  CodeCapture(const CodeCapture&) = delete;
  CodeCapture& operator=(const CodeCapture&) = delete;

  // oauth_begin_cmd: ends an earlier attempt on the port, binds, starts the listener, answers
  // the attempt key.
  [[nodiscard]] std::expected<std::string, AppError> begin(std::optional<std::uint16_t> port,
                                                           std::optional<std::uint64_t> timeout_secs);
  // oauth_capture_code_cmd: waits for the attempt's outcome (once per key).
  [[nodiscard]] std::expected<std::string, AppError> capture(std::string_view attempt_key,
                                                             std::optional<std::uint64_t> timeout_secs);
  // True while the attempt's outcome waits for its capture (not yet taken by one).
  bool awaiting_capture(std::string_view attempt_key);

 private:
  TaskRuntime rt_;
  CaptureOptions options_;
  std::mutex pending_mu_;
  std::map<std::string, Receiver, std::less<>> pending_;
  std::mutex tasks_mu_;
  std::map<std::uint16_t, std::pair<std::string, std::shared_ptr<ListenerTask>>> tasks_;
};

// The process's capture, made on first use from the installed task runtime; none when no runtime
// is installed.
std::shared_ptr<CodeCapture> code_capture();

// Seconds as a wait; none (no limit) when too long to form a deadline.
std::optional<std::chrono::nanoseconds> wait_of_seconds(std::uint64_t secs);

// ---------------------------------------------------------------------------------------------
// Google profile

inline constexpr std::string_view kGoogleUserinfoUrl =
    "https://www.googleapis.com/oauth2/v2/userinfo";
inline constexpr std::chrono::seconds kGoogleUserinfoTimeout{20};

struct UserinfoOptions {
  std::string url = std::string(kGoogleUserinfoUrl);
  std::chrono::milliseconds timeout = kGoogleUserinfoTimeout;
  std::optional<std::string> ca_file;
};
// Test hook: the profile endpoint and time-out (none restores the built-in ones).
void set_userinfo_options_for_testing(std::optional<UserinfoOptions> options);

// GET of the profile with the bearer token; the body on 2xx. Errors: Client 401 "Missing Google
// access token." for a blank token; Network "google userinfo: …" / "google userinfo body: …";
// Client with the answer's status and the body's first 400 characters (or "Google userinfo
// failed") otherwise.
[[nodiscard]] std::expected<std::string, AppError> google_userinfo_cmd(std::string_view token);

// ---------------------------------------------------------------------------------------------
// The maker's server request proxy (oauth_proxy.cpp)

inline constexpr std::chrono::seconds kServerRequestTimeout{60};
inline constexpr std::size_t kServerErrorExcerptChars = 400;
inline constexpr std::string_view kShareIntentPath = "/shares/idempotent";
inline constexpr std::string_view kShareIntentHeader = "X-Zorv-Share-Intent";
inline constexpr std::string_view kInvalidServerPath = "invalid zorv-server path";
inline constexpr std::string_view kShareIntentWrongRequest =
    "share intent is only valid for POST /shares/idempotent";
inline constexpr std::string_view kInvalidShareIntent = "invalid share intent";
inline constexpr std::string_view kShareIntentNotConfirmed =
    "zorv-server did not confirm the share replay intent";

// The arguments of one proxied request, as the front end sent them.
struct ServerRequest {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  std::optional<std::string> bearer;
  std::optional<std::string> client_version;
  std::optional<std::string> client_platform;
  std::optional<std::string> share_intent;
};

struct ServerRequestOptions {
  std::chrono::milliseconds timeout = kServerRequestTimeout;
  std::optional<std::string> ca_file;
};
// Test hook: the time-out and trusted authorities of the proxy's client (none: built-in).
void set_server_request_options_for_testing(std::optional<ServerRequestOptions> options);

// Line feeds and carriage returns removed anywhere, then trimmed; none when nothing is left.
std::optional<std::string> clean_client_descriptor(const std::optional<std::string>& value);

// None: no intent to send. Otherwise the trimmed intent, or Config kShareIntentWrongRequest /
// kInvalidShareIntent. `method` is the upper-cased method, `path` the trimmed path.
[[nodiscard]] std::expected<std::optional<std::string>, AppError> validate_share_intent(
    std::string_view method, std::string_view path, const std::optional<std::string>& share_intent);
// Passes when nothing was sent, or when the response's first X-Zorv-Share-Intent header equals
// the sent value byte for byte; otherwise Network kShareIntentNotConfirmed.
[[nodiscard]] std::expected<void, AppError> validate_share_intent_echo(
    const std::optional<std::string>& sent, const http::Headers& headers);

using BaseUrlSource = std::function<std::expected<std::string, AppError>()>;

// zorv_server_request_cmd: checks, one request to base URL + path, the body text on 2xx.
// `base_url` is the sync server base URL source. Blocks for the request.
[[nodiscard]] std::expected<std::string, AppError> zorv_server_request(const ServerRequest& request,
                                                                      const BaseUrlSource& base_url);

}  // namespace zorv::oauth_loopback
