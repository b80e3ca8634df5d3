#include "account/oauth_loopback.hpp"

#include <condition_variable>
#include <limits>
#include <vector>

#include <openssl/rand.h>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "core/hash.hpp"
#include "core/test_override.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "net/http_text.hpp"

namespace zorv::oauth_loopback {

// ---------------------------------------------------------------------------------------------
// Random

namespace {

std::mutex& loopback_random_mu() {
  static std::mutex mu;
  return mu;
}

std::function<bool(std::span<unsigned char>)>& loopback_random_override() {
  static std::function<bool(std::span<unsigned char>)> source;
  return source;
}

}  // namespace

bool secure_random(std::span<unsigned char> out) {
  {
    std::lock_guard lk(loopback_random_mu());
    if (auto& source = loopback_random_override()) return source(out);
  }
  if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

void set_random_source_for_testing(std::function<bool(std::span<unsigned char>)> source) {
  std::lock_guard lk(loopback_random_mu());
  loopback_random_override() = std::move(source);
}

std::expected<std::string, AppError> generate_state() {
  std::array<unsigned char, 32> bytes{};
  if (!secure_random(bytes)) return std::unexpected(AppError::client(500, std::string(kCsprngUnavailable)));
  return hash::hex_encode(hash::ByteSpan(bytes.data(), bytes.size()));
}

// ---------------------------------------------------------------------------------------------
// The callback request

namespace {

int loopback_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool loopback_is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string urlencoding_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && loopback_hex_value(text[i + 1]) >= 0 && loopback_hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(loopback_hex_value(text[i + 1]) * 16 +
                                        loopback_hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return text::from_utf8_lossy(bytes);
}

std::optional<std::string_view> request_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::size_t pos = 0;
  for (int word = 0; word < 2; ++word) {
    while (pos < line.size() && loopback_is_space(line[pos])) ++pos;
    if (pos == line.size()) return std::nullopt;
    std::size_t end = pos;
    while (end < line.size() && !loopback_is_space(line[end])) ++end;
    if (word == 1) return line.substr(pos, end - pos);
    pos = end;
  }
  return std::nullopt;
}

std::optional<std::string_view> target_query(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  return query.substr(0, query.find('?'));
}

CallbackParams parse_callback_from_http_request(std::string_view request) {
  CallbackParams out;
  const auto target = request_target(request);
  if (!target) return out;
  const auto query = target_query(*target);
  if (!query) return out;
  std::string_view rest = *query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (!value.empty()) {
      if (name == "state") out.state = urlencoding_decode(value);
      if (name == "code") out.code = urlencoding_decode(value);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string page_response(std::string_view status, std::string_view doc_title,
                          std::string_view title, std::string_view message,
                          std::string_view script_prefix) {
  std::string body;
  body += "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
  body += doc_title;
  body += "</title>\n<style>body{font-family:system-ui;display:grid;place-items:center;"
          "min-height:100vh;margin:0;background:#0a0a0b;color:#f5f5f5}\n"
          ".card{text-align:center;padding:2rem}h1{font-size:1.25rem;font-weight:600}"
          "p{color:#a3a3a3;font-size:.9rem}</style></head>\n<body><div class=\"card\"><h1>";
  body += title;
  body += "</h1><p>";
  body += message;
  body += "</p></div>\n";
  if (status.starts_with(script_prefix)) body += kCloseScript;
  body += "</body></html>";
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string capture_page(std::string_view status, std::string_view title,
                         std::string_view message) {
  return page_response(status, "Zorv", title, message, "200");
}

// ---------------------------------------------------------------------------------------------
// The one-shot channel

namespace internal {

struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Outcome> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace internal

std::pair<Sender, Receiver> make_channel() {
  auto s = std::make_shared<internal::ChannelState>();
  Sender tx;
  Receiver rx;
  tx.s_ = s;
  rx.s_ = std::move(s);
  return {std::move(tx), std::move(rx)};
}

Sender& Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    Sender old(std::move(*this));
    s_ = std::move(other.s_);
  }
  return *this;
}

Sender::~Sender() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->sender_alive = false;
  s_->cv.notify_all();
}

void Sender::send(Outcome outcome) {
  if (!s_) return;
  auto s = std::move(s_);
  std::lock_guard lk(s->mu);
  if (s->receiver_alive) s->value = std::move(outcome);
  s->sender_alive = false;
  s->cv.notify_all();
}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    Receiver old(std::move(*this));
    s_ = std::move(other.s_);
  }
  return *this;
}

Receiver::~Receiver() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->receiver_alive = false;
  s_->value.reset();
}

Receiver::Received Receiver::wait(std::optional<std::chrono::nanoseconds> limit) {
  Received out;
  if (!s_) return out;
  auto& s = *s_;
  std::optional<MonoTime> deadline;
  if (limit) deadline = clock().now_mono() + *limit;
  ClockWaitScope scope(s.mu, s.cv);
  std::unique_lock lk(s.mu);
  for (;;) {
    if (s.value) {
      out.kind = Received::Kind::Value;
      out.outcome = std::move(s.value);
      s.value.reset();
      return out;
    }
    if (!s.sender_alive) {
      out.kind = Received::Kind::Closed;
      return out;
    }
    std::chrono::nanoseconds slice = kClockWaitSlice;
    if (deadline) {
      const MonoTime now = clock().now_mono();
      if (now >= *deadline) {
        out.kind = Received::Kind::TimedOut;
        return out;
      }
      slice = std::min<std::chrono::nanoseconds>(slice, *deadline - now);
    }
    s.cv.wait_for(lk, slice);
  }
}

// ---------------------------------------------------------------------------------------------
// The installed runtime and the process's capture

namespace {

struct LoopbackProcessState {
  std::mutex mu;
  std::optional<TaskRuntime> rt;
  std::shared_ptr<CodeCapture> capture;
};

LoopbackProcessState& loopback_process() {
  static LoopbackProcessState s;
  return s;
}

}  // namespace

void install_task_runtime(std::optional<TaskRuntime> rt) {
  std::shared_ptr<CodeCapture> old;
  {
    auto& p = loopback_process();
    std::lock_guard lk(p.mu);
    p.rt = std::move(rt);
    old = std::move(p.capture);
  }
  // Its listeners end here, before the runtime they ran on can go.
}

namespace {

// A runtime that has begun to shut down (or is gone: its destructor shuts it down) is no longer
// used; its capture goes with it. Called with p.mu held; the caller drops `old` after unlocking.
void forget_stopped_runtime(LoopbackProcessState& p, std::shared_ptr<CodeCapture>& old) {
  if (p.rt && p.rt->shutdown.is_cancelled()) {
    p.rt.reset();
    old = std::move(p.capture);
  }
}

}  // namespace

std::optional<TaskRuntime> installed_task_runtime() {
  std::shared_ptr<CodeCapture> old;
  auto& p = loopback_process();
  std::lock_guard lk(p.mu);
  forget_stopped_runtime(p, old);
  return p.rt;
}

std::shared_ptr<CodeCapture> code_capture() {
  std::shared_ptr<CodeCapture> old;
  auto& p = loopback_process();
  std::lock_guard lk(p.mu);
  forget_stopped_runtime(p, old);
  if (!p.capture && p.rt) p.capture = std::make_shared<CodeCapture>(*p.rt);
  return p.capture;
}

std::optional<std::chrono::nanoseconds> wait_of_seconds(std::uint64_t secs) {
  // About 125 years: the monotonic clock (nanoseconds in 64 bits) ends after about 292, so a
  // longer wait could not be added to its reading.
  constexpr std::uint64_t kMaxSecs = 4'000'000'000ULL;
  if (secs > kMaxSecs) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// ---------------------------------------------------------------------------------------------
// The code capture

CodeCapture::CodeCapture(TaskRuntime rt, CaptureOptions options)
    : rt_(std::move(rt)), options_(options) {}

CodeCapture::~CodeCapture() {
  std::map<std::uint16_t, std::pair<std::string, std::shared_ptr<ListenerTask>>> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& [port, entry] : tasks) entry.second->abort();
}

namespace {

Verdict judge_google_callback(std::string_view request, const std::string& expected_state) {
  const CallbackParams params = parse_callback_from_http_request(text::from_utf8_lossy(request));
  if (params.state && *params.state == expected_state) {
    if (params.code)
      return {capture_page("200 OK", "Signed in to Zorv",
                           "You can close this tab and return to the app."),
              *params.code};
    return {capture_page("400 Bad Request", "Sign-in incomplete",
                         "Google did not return an authorization code (access may have been "
                         "denied). Return to Zorv and try again."),
            std::unexpected(AppError::client(400, std::string(kMissingCode)))};
  }
  return {capture_page("400 Bad Request", "Sign-in refused",
                       "This sign-in check failed (state mismatch). Return to Zorv and try again."),
          std::unexpected(AppError::client(400, std::string(kStateMismatch)))};
}

}  // namespace

std::expected<std::string, AppError> CodeCapture::begin(std::optional<std::uint16_t> port_arg,
                                                        std::optional<std::uint64_t> timeout_secs) {
  const std::uint16_t port = port_arg.value_or(options_.default_port);
  const std::uint64_t secs =
      timeout_secs.value_or(static_cast<std::uint64_t>(options_.default_listen_timeout.count()));
  const std::string address = "127.0.0.1:" + std::to_string(port);

  auto key = generate_state();
  if (!key) return std::unexpected(std::move(key.error()));

  std::optional<std::pair<std::string, std::shared_ptr<ListenerTask>>> earlier;
  {
    std::lock_guard lk(tasks_mu_);
    if (auto it = tasks_.find(port); it != tasks_.end()) {
      earlier = std::move(it->second);
      tasks_.erase(it);
    }
  }
  if (earlier) {
    earlier->second->abort();
    std::lock_guard lk(pending_mu_);
    pending_.erase(earlier->first);
  }

  auto listener = Listener::bind(port);
  if (!listener)
    return std::unexpected(AppError::client(
        500, "Could not listen on " + address +
                 " for OAuth callback (is another app using this port?): " + listener.error()));

  auto [sender, receiver] = make_channel();
  {
    std::lock_guard lk(pending_mu_);
    pending_.insert_or_assign(*key, std::move(receiver));
  }
  auto task = ListenerTask::start(
      rt_, std::move(*listener),
      [expected = *key](std::string_view request) { return judge_google_callback(request, expected); },
      wait_of_seconds(secs),
      AppError::client(408, "Timed out waiting for Google sign-in (" + std::to_string(secs) +
                                "s). Try again."),
      std::move(sender));
  std::shared_ptr<ListenerTask> replaced;
  {
    std::lock_guard lk(tasks_mu_);
    auto& slot = tasks_[port];
    replaced = std::move(slot.second);
    slot = {*key, std::move(task)};
  }
  return std::move(*key);
}

bool CodeCapture::awaiting_capture(std::string_view attempt_key) {
  std::lock_guard lk(pending_mu_);
  return pending_.find(attempt_key) != pending_.end();
}

std::expected<std::string, AppError> CodeCapture::capture(std::string_view attempt_key,
                                                          std::optional<std::uint64_t> timeout_secs) {
  std::optional<std::chrono::nanoseconds> wait = options_.default_capture_wait;
  if (timeout_secs) {
    const auto extra = static_cast<std::uint64_t>(options_.capture_extra_wait.count());
    const std::uint64_t total = *timeout_secs > std::numeric_limits<std::uint64_t>::max() - extra
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : *timeout_secs + extra;
    wait = wait_of_seconds(total);
  }
  Receiver receiver;
  {
    std::lock_guard lk(pending_mu_);
    auto it = pending_.find(attempt_key);
    if (it == pending_.end())
      return std::unexpected(AppError::client(500, std::string(kAttemptGone)));
    receiver = std::move(it->second);
    pending_.erase(it);
  }
  auto got = receiver.wait(wait);
  switch (got.kind) {
    case Receiver::Received::Kind::Value: return std::move(*got.outcome);
    case Receiver::Received::Kind::Closed:
      return std::unexpected(AppError::client(500, std::string(kListenerStopped)));
    case Receiver::Received::Kind::TimedOut: break;
  }
  return std::unexpected(AppError::client(408, std::string(kCaptureTimedOut)));
}

// ---------------------------------------------------------------------------------------------
// Google profile

namespace {

constinit TestOverride<UserinfoOptions> g_userinfo_options;

}  // namespace

void set_userinfo_options_for_testing(std::optional<UserinfoOptions> options) {
  g_userinfo_options.replace(std::move(options));
}

std::expected<std::string, AppError> google_userinfo_cmd(std::string_view token) {
  if (text::trim(token).empty())
    return std::unexpected(AppError::client(401, "Missing Google access token."));
  const UserinfoOptions o = g_userinfo_options.value_or(UserinfoOptions{});
  http::ClientOptions options;
  options.total_timeout = o.timeout;
  // The token must reach no other host than the one it was sent to.
  options.cross_origin_redirects = false;
  options.ca_file = o.ca_file;
  const http::Client client(options);
  http::Request request;
  request.url = o.url;
  request.headers.push_back({"Authorization", "Bearer " + std::string(token), true});
  auto response = client.send(std::move(request));
  if (!response) return std::unexpected(AppError::network("google userinfo: " + response.error().text));
  const int status = response->status();
  std::string text;
  // A redirect that was not followed is the final answer; its body is never delivered. Of a
  // refusal only the head is read, for its excerpt.
  if (status >= 200 && status <= 299) {
    auto body = response->read_all();
    if (!body)
      return std::unexpected(AppError::network("google userinfo body: " + body.error().text));
    text = text::from_utf8_lossy(*body);
  } else if (status < 300 || status > 399) {
    text = http::error_body_text(*response);
  }
  if (status >= 200 && status <= 299) return text;
  std::string excerpt = text::outside_error_text(text, {.max = 400, .ellipsis = false});
  if (excerpt.empty()) excerpt = "Google userinfo failed";
  return std::unexpected(AppError::client(static_cast<std::uint16_t>(status), std::move(excerpt)));
}

}  // namespace zorv::oauth_loopback
