#pragma once
// Where crash reports go: the envelope endpoint of the crash-report service and the
// authentication header of every upload, both taken from the service's endpoint address (DSN),
// a URL with the public key as its user name and the project number as its last path segment:
// "https://KEY@host/path/PROJECT".
//
// CrashTransport is the client's transport to that endpoint: a bounded queue in front of one
// sender thread that checks every envelope's consent once more (crash_privacy::dispatch_payload)
// and abandons an upload when the consent lease or the account changes or the transport shuts
// down. Nothing is retried.
//
// Threads: endpoint_from_dsn is pure; CrashTransport's operations may be called from any thread
// except its own sender thread. Failures are silent: an envelope is sent or dropped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "crash_report/client.hpp"
#include "crash_report/envelope.hpp"
#include "net/http.hpp"

namespace zorv::transport {

inline constexpr std::string_view kAuthHeaderName = "X-Sentry-Auth";
inline constexpr int kProtocolVersion = 7;

struct Endpoint {
  std::string envelope_url;  // scheme "://" host [":" port] path "api/" project "/envelope/"
  std::string auth_header;   // "Sentry sentry_key=…, sentry_version=7, sentry_client=…[, sentry_secret=…]"
  bool operator==(const Endpoint&) const = default;
};

// None for a DSN that names no usable endpoint: blank, not an http(s) URL, without a public key
// or whose last path segment is no decimal project number. `client` names this client in the
// header ("zorv/1.0.17").
std::optional<Endpoint> endpoint_from_dsn(std::string_view dsn, std::string_view client);

// The client's name in the header, from the release: "zorv@1.0.17" gives "zorv/1.0.17".
std::string client_name(std::string_view release);

inline constexpr std::size_t kQueueCapacity = 30;
inline constexpr std::chrono::seconds kRequestTimeout{10};
// A limit the service set without saying for how long.
inline constexpr std::chrono::seconds kDefaultRetryAfter{60};
inline constexpr std::string_view kRateLimitHeader = "X-Sentry-Rate-Limits";
// The flush thread's name (the system keeps its first 15 bytes).
inline constexpr std::string_view kFlushThreadName = "zorv-crash-flush";

// The rate-limit category of an item: "error" (events), "session", "transaction",
// "attachment", "monitor" (check-ins), "internal" (client reports), "log_item",
// "metric_bucket", "default" (anything else).
std::string_view rate_limit_category(envelope::ItemType type);

// The rate limits the service asked for: per category, the time (zorv::clock()'s monotonic
// time) until which its items are not sent; the empty category stands for every category.
// Not synchronised: the sender thread's alone.
class RateLimits {
 public:
  bool is_limited(std::string_view category, MonoTime now) const;
  // From one response: the rate-limit header ("seconds:cat;cat:scope..., ..."; no category is
  // every category), else a "retry-after" header (seconds or an HTTP date; unreadable: 60 s) for
  // every category, else a status 429 (60 s for every category).
  void update(const http::Headers& headers, int status, MonoTime now, SystemTime now_utc);
  // Drops the envelope's items whose category is limited; false when none is left.
  bool admit(envelope::Envelope& envelope, MonoTime now) const;

 private:
  std::map<std::string, MonoTime, std::less<>> until_;
};

// The transport to one endpoint. The sender thread starts with the object; shutdown (or the
// destructor, with no time for a flush) ends it.
class CrashTransport final : public client::Transport {
 public:
  explicit CrashTransport(Endpoint endpoint);
  ~CrashTransport() override;
  CrashTransport(const CrashTransport&) = delete;
  CrashTransport& operator=(const CrashTransport&) = delete;

  // Queued without waiting; dropped when kQueueCapacity envelopes wait or the sender has ended.
  void send_envelope(envelope::Envelope envelope) override;
  // False at once for a zero time-out and while another flush runs; otherwise true when the
  // sender has dealt with (sent or dropped) every envelope queued before the call in time. The
  // wait runs on a short-lived thread of its own (kFlushThreadName) and in real time.
  bool flush(std::chrono::milliseconds timeout) override;
  // flush, then the shutdown signal (abandoning an upload in flight; what still waits is
  // dropped) and the end of the sender thread. Answers the flush.
  bool shutdown(std::chrono::milliseconds timeout) override;

 private:
  void run();
  void send_one(envelope::Envelope envelope);

  Endpoint endpoint_;
  std::optional<http::Client> http_;  // none: it could not be made, and envelopes are dropped
  CancelSource shutdown_;
  std::atomic<bool> flushing_{false};
  RateLimits limits_;  // the sender thread's
  std::mutex mu_;
  std::condition_variable wake_;     // the sender: an envelope or the end
  std::condition_variable handled_;  // flushes: the sender dealt with an envelope
  std::deque<std::pair<std::uint64_t, envelope::Envelope>> queue_;
  std::uint64_t offered_ = 0;  // the number of the last envelope queued
  std::uint64_t done_ = 0;     // the number of the last envelope dealt with
  bool ending_ = false;
  std::thread sender_;  // last: started once everything above exists
};

// The client's transport factory: a CrashTransport to the endpoint of the options' DSN (the
// client named after the release), or the no-op transport when the DSN names none.
struct CrashTransportFactory {
  std::unique_ptr<client::Transport> operator()(const client::ClientOptions& options) const;
};

}  // namespace zorv::transport
