/*
 * Carries crash envelopes from any thread to the service's endpoint through a bounded queue and
 * one sender thread. send_envelope numbers and queues, run takes them in order, and send_one
 * filters by rate limit, checks consent, posts and learns new limits from the reply. flush
 * compares the number last queued with the number last dealt with, so sent and dropped envelopes
 * count alike. The mutex guards the queue, both numbers and the ending flag; the rate limits stay
 * with the sender thread and need no lock.
 */
#include "crash_report/transport.hpp"

#include <pthread.h>
#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <future>
#include <system_error>

#include "core/text.hpp"
#include "crash_report/crash_privacy.hpp"
#include "net/url.hpp"
#include "store/account_boundary.hpp"

namespace zorv::transport {
namespace {

// Of the service's reply only the head is read: it says nothing the sender needs.
constexpr std::size_t kMaxReplyBytes = 4096;

// Empty parts are kept: "120::org" by ':' gives "120", "" and "org", and an empty text gives one
// empty part. The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(by);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Whole or decimal non-negative seconds.
std::optional<std::chrono::nanoseconds> seconds_in(std::string_view text) {
  text = text::trim(text);
  // Keeps out signs, exponents and words such as "inf", which from_chars would take.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // "1.5.2" passes the character test, but from_chars stops after "1.5" and the end test refuses
  // it. The bound of 1e9 seconds is 1e18 nanoseconds, which still fits a signed 64-bit count.
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(seconds) || seconds > 1e9)
    return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as the time left until it.
std::optional<std::chrono::nanoseconds> until_date(std::string_view text, SystemTime now_utc) {
  // strptime needs a terminated string, which a view does not promise.
  const std::string date(text::trim(text));
  std::tm tm{};
  const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  const SystemTime at{std::chrono::seconds(::timegm(&tm))};
  return at > now_utc ? at - now_utc : std::chrono::nanoseconds(0);
}

}  // namespace

std::optional<Endpoint> endpoint_from_dsn(std::string_view dsn, std::string_view client) {
  const std::string_view text = text::trim(dsn);
  if (text.empty()) return std::nullopt;
  auto parsed = url::parse(text);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
  if (parsed->username().empty()) return std::nullopt;

  // The project is the last path segment; what comes before it is the service's own path.
  const std::string_view path = parsed->path();
  // For the path "/sub/42" the slash is at 4, the project is "42" and "/sub/" stays in front,
  // giving "/sub/api/42/envelope/". With no slash, npos + 1 wraps to 0 and the whole path is taken
  // as the project.
  const std::size_t slash = path.rfind('/');
  const std::string_view project = path.substr(slash + 1);
  std::uint64_t project_id = 0;
  // The digit test is needed because from_chars would accept "42abc" as 42; its own error then
  // catches a number too large for 64 bits.
  if (project.empty() || project.find_first_not_of("0123456789") != std::string_view::npos ||
      std::from_chars(project.data(), project.data() + project.size(), project_id).ec != std::errc{})
    return std::nullopt;

  Endpoint endpoint;
  endpoint.envelope_url = std::string(parsed->scheme()) + "://" + std::string(parsed->host());
  if (parsed->port()) endpoint.envelope_url += ":" + std::to_string(*parsed->port());
  endpoint.envelope_url += std::string(path.substr(0, slash + 1)) + "api/" + std::to_string(project_id) + "/envelope/";
  endpoint.auth_header = "Sentry sentry_key=" + std::string(parsed->username()) +
                         ", sentry_version=" + std::to_string(kProtocolVersion);
  if (!client.empty()) endpoint.auth_header += ", sentry_client=" + std::string(client);
  if (!parsed->password().empty()) endpoint.auth_header += ", sentry_secret=" + std::string(parsed->password());
  return endpoint;
}

std::string client_name(std::string_view release) {
  std::string name(release);
  // Only the first '@' is replaced; a release without one is used as it stands.
  if (const std::size_t at = name.find('@'); at != std::string::npos) name[at] = '/';
  return name;
}

std::string_view rate_limit_category(envelope::ItemType type) {
  using envelope::ItemType;
  switch (type) {
    case ItemType::Event: return "error";
    case ItemType::Session:
    case ItemType::Sessions: return "session";
    case ItemType::Transaction: return "transaction";
    case ItemType::Attachment: return "attachment";
    case ItemType::CheckIn: return "monitor";
    case ItemType::ClientReport: return "internal";
    case ItemType::Log: return "log_item";
    case ItemType::Metric: return "metric_bucket";
    case ItemType::Raw: break;
  }
  return "default";
}

bool RateLimits::is_limited(std::string_view category, MonoTime now) const {
  // The empty key is the limit on every category, so it is looked up beside the category's own. A
  // limit is over once now reaches its time; old entries stay in the map and simply stop counting.
  for (const std::string_view key : {std::string_view(), category}) {
    auto it = until_.find(key);
    if (it != until_.end() && it->second > now) return true;
  }
  return false;
}

void RateLimits::update(const http::Headers& headers, int status, MonoTime now, SystemTime now_utc) {
  // A rate-limit header that is not blank settles the matter: the return below keeps "retry-after"
  // and the status from being looked at.
  if (auto limits = http::find_header(headers, kRateLimitHeader); limits && !text::trim(*limits).empty()) {
    for (const std::string_view entry : split(*limits, ',')) {
      // "60:error;session:org, 120::org" holds error and session back for 60 seconds and, its
      // second entry naming no category, everything for 120. Parts after the second are ignored,
      // and an entry without a readable time is skipped alone.
      const std::vector<std::string_view> parts = split(text::trim(entry), ':');
      if (parts.size() < 2) continue;
      const auto wait = seconds_in(parts[0]);
      if (!wait) continue;
      const std::string_view categories = text::trim(parts[1]);
      if (categories.empty()) {
        until_[std::string()] = now + *wait;
        continue;
      }
      for (const std::string_view category : split(categories, ';'))
        until_[std::string(text::trim(category))] = now + *wait;
    }
    return;
  }
  if (auto retry_after = http::find_header(headers, "retry-after")) {
    auto wait = seconds_in(*retry_after);
    // A date is tried only when the value is no number of seconds; a date already past gives a
    // wait of zero.
    if (!wait) wait = until_date(*retry_after, now_utc);
    until_[std::string()] = now + wait.value_or(kDefaultRetryAfter);
    return;
  }
  if (status == 429) until_[std::string()] = now + kDefaultRetryAfter;
}

bool RateLimits::admit(envelope::Envelope& envelope, MonoTime now) const {
  std::erase_if(envelope.items, [&](const envelope::EnvelopeItem& item) {
    return is_limited(rate_limit_category(item.type()), now);
  });
  return !envelope.items.empty();
}

CrashTransport::CrashTransport(Endpoint endpoint) : endpoint_(std::move(endpoint)) {
  // Without a client the sender thread still runs and empties the queue, so flush and shutdown
  // work as usual while send_one drops each envelope.
  try {
    http_.emplace(http::ClientOptions{.total_timeout = kRequestTimeout, .follow_redirects = false});
  } catch (...) {
    http_.reset();
  }
  sender_ = std::thread([this] { run(); });
}

CrashTransport::~CrashTransport() { shutdown(std::chrono::milliseconds(0)); }

void CrashTransport::send_envelope(envelope::Envelope envelope) {
  {
    std::lock_guard lock(mu_);
    if (ending_ || queue_.size() >= kQueueCapacity) return;
    // Numbered and queued under one lock, so queue order is number order and done_ only grows. The
    // first number is 1, which leaves 0 to mean that nothing has been dealt with.
    queue_.emplace_back(++offered_, std::move(envelope));
  }
  wake_.notify_one();
}

void CrashTransport::run() {
  for (;;) {
    std::pair<std::uint64_t, envelope::Envelope> next;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return !queue_.empty() || ending_; });
      // The end is taken only with an empty queue. After shutdown the remaining envelopes still
      // pass through send_one, which drops them at its check of the shutdown signal.
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so that callers can queue while an upload is under way.
    send_one(std::move(next.second));
    {
      std::lock_guard lock(mu_);
      done_ = next.first;
    }
    handled_.notify_all();
  }
}

void CrashTransport::send_one(envelope::Envelope envelope) {
  try {
    if (!limits_.admit(envelope, clock().now_mono())) return;
    // The three wake-ups of an upload in flight: the shutdown signal (the parent), a revoke
    // and a new account generation, all watched from before the consent is checked.
    CancelSource request(shutdown_.token());
    const crash_privacy::LeaseCallbackScope lease_changed([&request] { request.cancel(); });
    account_boundary::GenerationBoundCancel account_changed(account_boundary::generation(), request.token());
    std::optional<crash_privacy::Dispatch> dispatch = crash_privacy::dispatch_payload(envelope);
    if (!dispatch) return;
    if (shutdown_.token().is_cancelled()) return;
    // Asks again just before the upload, since consent may have changed while the payload was
    // being made.
    if (!crash_privacy::approved(dispatch->approval)) return;
    if (!http_) return;
    http::Request post;
    post.method = "POST";
    post.url = endpoint_.envelope_url;
    post.headers = {{std::string(kAuthHeaderName), endpoint_.auth_header, true},
                    {"Content-Type", "application/x-sentry-envelope", false}};
    post.body = std::move(dispatch->body);
    auto reply = http_->send(std::move(post), account_changed.token());
    if (!reply) return;
    // Taken before the body is read, so a reply that breaks off still leaves its limits behind.
    limits_.update(reply->headers(), reply->status(), clock().now_mono(), clock().now_utc());
    (void)reply->read_head(kMaxReplyBytes);
  } catch (...) {
    // Dropped, as every failure on the way out.
  }
}

bool CrashTransport::flush(std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds(0)) return false;
  // Claims the one flush slot in a single step, so two callers cannot both get past; each way out
  // after this has to give it back.
  if (flushing_.exchange(true)) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t target = 0;
  {
    std::lock_guard lock(mu_);
    // Envelopes queued later do not prolong the wait: with 5 offered and 3 done the flush waits
    // for 5, even if number 6 arrives meanwhile.
    target = offered_;
  }
  std::promise<bool> answer;
  std::future<bool> answered = answer.get_future();
  std::thread flusher;
  try {
    flusher = std::thread([this, target, deadline, answer = std::move(answer)]() mutable {
      // Linux refuses a longer name instead of cutting it, so the thread is named
      // "zorv-crash-flus".
      const std::string name(kFlushThreadName.substr(0, 15));
      ::pthread_setname_np(::pthread_self(), name.c_str());
      bool acknowledged = false;
      {
        std::unique_lock lock(mu_);
        acknowledged = handled_.wait_until(lock, deadline, [&] { return done_ >= target; });
      }
      // Freed before the answer is given, so a caller that has its answer can flush again at once.
      flushing_.store(false);
      answer.set_value(acknowledged);
    });
  } catch (const std::system_error&) {
    flushing_.store(false);
    return false;
  }
  const bool in_time = answered.wait_until(deadline) == std::future_status::ready && answered.get();
  // The thread's own wait ends at the same deadline, so this join is short; destroying a joinable
  // thread would end the program.
  flusher.join();
  return in_time;
}

// The order matters: the flush needs a sender that still uploads, the cancel then cuts off the
// upload in flight, and only then is the join short. A second call, such as the destructor's after
// an explicit shutdown, finds nothing to join.
bool CrashTransport::shutdown(std::chrono::milliseconds timeout) {
  const bool flushed = flush(timeout);
  shutdown_.cancel();
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that the sender cannot test its condition, miss this change and then
    // sleep through the wake-up.
    ending_ = true;
  }
  wake_.notify_all();
  if (sender_.joinable()) sender_.join();
  return flushed;
}

std::unique_ptr<client::Transport> CrashTransportFactory::operator()(const client::ClientOptions& options) const {
  std::optional<Endpoint> endpoint = endpoint_from_dsn(options.dsn, client_name(options.release));
  if (!endpoint) return client::noop_transport();
  return std::make_unique<CrashTransport>(std::move(*endpoint));
}

}  // namespace zorv::transport
