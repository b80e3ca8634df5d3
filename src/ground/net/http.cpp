/*
 * Runs HTTP requests on a shared transfer engine and turns their progress into blocking calls.
 * Client::send starts a transfer, ties the request's token and the client's own token to its
 * abort, and sleeps on the transfer's condition variable until the head is ready or the transfer
 * is done. The Response it returns shares that transfer, and next_chunk takes body bytes out of
 * it; the other body readers are loops over next_chunk. The transfer's mutex guards this shared
 * state and must be free whenever a token is checked. The remaining helpers strip secrets from log
 * texts and rule on redirects.
 */
#include "net/http.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/clock_wait.hpp"
#include "core/log.hpp"
#include "net/internal/curl_engine.hpp"
#include "net/url.hpp"

namespace zorv::http {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Texts of different length are unequal. The bytes are compared as unsigned char because
// std::tolower is undefined for the negative values a plain char can hold.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where a wait must end at the latest because of the token's deadline (on the real clock).
std::optional<SteadyTime> deadline_of(const CancelToken& cancel) {
  auto d = cancel.deadline();
  if (!d) return std::nullopt;
  // The token's deadline is on the program's clock, which a test may replace, so only the time
  // left is carried over: 5 s left becomes real now + 5 s. A deadline already past gives now, and
  // a wait on it returns at once.
  auto left = *d - clock().now_mono();
  return std::chrono::steady_clock::now() + std::max(left, MonoTime::duration::zero());
}

HttpError cancel_error(CancelReason reason) {
  if (reason == CancelReason::TimedOut) return {HttpErrorKind::Timeout, "operation timed out: deadline passed"};
  return {HttpErrorKind::Cancelled, "request cancelled"};
}

// Lists what takes effect: a default header is left out when the request has one of the same name
// in any case. Default "Accept: a" with request "accept: b" shows only "accept: b".
std::string loggable_headers(const Headers& defaults, const Headers& request) {
  std::string out;
  auto add = [&](const Header& h) {
    if (!out.empty()) out += ", ";
    out += h.name;
    out += is_sensitive_header(h) ? ": [redacted]" : ": " + h.value;
  };
  for (const auto& h : defaults) {
    if (!find_header(request, h.name)) add(h);
  }
  for (const auto& h : request) add(h);
  return out;
}

const std::shared_ptr<spdlog::logger>& http_log() {
  static const auto l = log::logger("zorv_lib::http");
  return l;
}

}  // namespace

std::string loggable_url(std::string_view url) {
  // Cut first, so that a "://" or "@" inside the query or fragment is not taken for the URL's own.
  url = url.substr(0, url.find_first_of("?#"));
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto authority_start = scheme_end + 3;
  auto authority_end = url.find('/', authority_start);
  auto authority = url.substr(authority_start, authority_end == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : authority_end - authority_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority_start)) + "[redacted]@" +
         std::string(url.substr(authority_start + at + 1));
}

// The scheme tests come before the scope, so AnyOrigin cannot lift them. A step from http up to
// https passes with AnyOrigin but not with SameOrigin, as the scheme is part of the origin.
bool redirect_permitted(const url::Url& from, const url::Url& to, RedirectScope scope) {
  if (to.scheme() != "http" && to.scheme() != "https") return false;
  if (from.scheme() == "https" && to.scheme() != "https") return false;
  return scope == RedirectScope::AnyOrigin || from.origin() == to.origin();
}

std::string loggable_origin(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return "[unreadable address]";
  return parsed->origin();
}

const char* http_error_kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Connect: return "connect";
    case HttpErrorKind::Timeout: return "timeout";
    case HttpErrorKind::Cancelled: return "cancelled";
    case HttpErrorKind::Tls: return "tls";
    case HttpErrorKind::Protocol: return "protocol";
    case HttpErrorKind::TooLarge: return "too_large";
    case HttpErrorKind::Other: return "other";
  }
  return "other";
}

// Only the text survives; a caller that needs the kind or the status must look at them before
// converting.
AppError to_app_error(const HttpError& e) { return AppError::network(e.text); }

bool is_sensitive_header(const Header& h) {
  if (h.sensitive) return true;
  static constexpr std::array<std::string_view, 5> exact = {"authorization", "proxy-authorization", "cookie",
                                                             "set-cookie", "sec-websocket-protocol"};
  static constexpr std::array<std::string_view, 4> parts = {"key", "token", "secret", "session"};
  auto name = lower(h.name);
  // These names must match whole, while the parts below match anywhere in the name: "X-Api-Key" is
  // caught by "key".
  if (std::ranges::find(exact, name) != exact.end()) return true;
  return std::ranges::any_of(parts, [&](std::string_view p) { return name.find(p) != std::string::npos; });
}

// The view points into the matching header's value, so it is good only while `headers` lives and
// stays unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// ---- Response ----

Response::Response(std::shared_ptr<internal::Engine> engine, std::shared_ptr<internal::Transfer> t,
                   CancelRegistration reg, CancelRegistration client_reg, CancelToken cancel)
    : engine_(std::move(engine)),
      t_(std::move(t)),
      cancel_(std::move(cancel)),
      reg_(std::move(reg)),
      client_reg_(std::move(client_reg)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // The transfer held so far is ended before its handles are overwritten. Moving then leaves
    // other.t_ null, so the other object's destructor does not abort the transfer that now belongs
    // here.
    abandon();
    engine_ = std::move(other.engine_);
    t_ = std::move(other.t_);
    cancel_ = std::move(other.cancel_);
    reg_ = std::move(other.reg_);
    client_reg_ = std::move(other.client_reg_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    url_ = std::move(other.url_);
  }
  return *this;
}

Response::~Response() { abandon(); }

void Response::abandon() {
  if (!t_) return;
  // Both callbacks are unregistered before the abort, so a token that fires later has nothing left
  // to do for this response.
  reg_ = CancelRegistration();
  client_reg_ = CancelRegistration();
  engine_->abort(t_, {HttpErrorKind::Cancelled, "response dropped"});
}

void Response::cancel() {
  if (t_) engine_->abort(t_, cancel_error(CancelReason::Cancelled));
}

std::expected<BodyChunk, HttpError> Response::next_chunk(std::chrono::milliseconds timeout) {
  if (!t_) return std::unexpected(HttpError{HttpErrorKind::Other, "response already released"});
  // Fixed once for the whole call, so that waking up early does not lengthen the wait. A timeout
  // of zero still takes one look and returns bytes that are already there.
  const auto limit = std::chrono::steady_clock::now() + timeout;
  auto& t = *t_;
  // A deadline on a fake clock passes when a test moves that clock: wake up to look.
  std::optional<ClockWaitScope> clock_scope;
  if (cancel_.deadline()) clock_scope.emplace(t.mu, t.cv);
  for (;;) {
    // Checking the token may run its callback, which takes t.mu: never hold it here.
    (void)cancel_.is_cancelled();
    auto until = limit;
    if (auto d = deadline_of(cancel_)) {
      until = std::min({until, *d, std::chrono::steady_clock::now() + kClockWaitSlice});
    }
    std::unique_lock lk(t.mu);
    // One wait without a predicate: after a spurious wake or an elapsed slice the checks below
    // find nothing, and the loop goes round to look at the token and the deadline again.
    if (t.body.empty() && !t.done) t.cv.wait_until(lk, until);
    // Bytes are handed out before the end or an error is reported, so what arrived ahead of a
    // failure is not lost; the error comes from a later call.
    if (!t.body.empty()) {
      BodyChunk chunk{BodyChunk::Kind::Data, std::move(t.body)};
      // A moved-from string may hold anything valid, so it is emptied explicitly before the
      // transfer adds more bytes.
      t.body.clear();
      // Read under the lock, but acted on after the unlock, so the engine is not called with t.mu
      // held here.
      const bool resume = t.paused;
      lk.unlock();
      if (resume) engine_->resume(t_);
      return chunk;
    }
    if (t.done) {
      if (t.error) return std::unexpected(*t.error);
      return BodyChunk{BodyChunk::Kind::End, {}};
    }
    if (std::chrono::steady_clock::now() >= limit) return BodyChunk{BodyChunk::Kind::Timeout, {}};
  }
}

template <class Buffer>
std::optional<HttpError> Response::read_rest(Buffer& out, std::optional<std::size_t> max_bytes) {
  if (max_bytes) {
    // A length the cap allows is one allocation; a false one only reserves address space.
    const auto length = header("Content-Length");
    // The length is only a hint: one that is missing, unreadable, overflowing or above the cap
    // just skips the reservation. The cap itself is enforced on the bytes received.
    std::size_t n = 0;
    if (length && std::from_chars(length->data(), length->data() + length->size(), n).ec == std::errc{} &&
        n <= *max_bytes)
      out.reserve(n);
  }
  for (;;) {
    auto c = next_chunk(std::chrono::seconds(1));
    if (!c) return c.error();
    if (c->kind == BodyChunk::Kind::End) return std::nullopt;
    // The one-second wait is no limit on the body: a Timeout chunk only starts another round.
    if (c->kind != BodyChunk::Kind::Data) continue;
    // Tested before appending, so `out` never passes the cap. With a cap of 10 and 8 bytes held, a
    // chunk of 2 fits, while a chunk of 3 fails and leaves the 8 in place.
    if (max_bytes && out.size() + c->data.size() > *max_bytes) {
      HttpError e{HttpErrorKind::TooLarge, fmt::format("response body exceeds {} bytes", *max_bytes)};
      engine_->abort(t_, e);
      return e;
    }
    // Through pointers of the buffer's own element type, so the copy is one memmove.
    const auto* bytes = reinterpret_cast<const typename Buffer::value_type*>(c->data.data());
    out.insert(out.end(), bytes, bytes + c->data.size());
  }
}

std::expected<std::string, HttpError> Response::read_all(std::optional<std::size_t> max_bytes) {
  std::string out;
  if (auto e = read_rest(out, max_bytes)) return std::unexpected(std::move(*e));
  return out;
}

std::expected<void, HttpError> Response::read_all_into(std::vector<std::uint8_t>& out,
                                                       std::optional<std::size_t> max_bytes) {
  // The cap is measured on out.size(), so bytes left from an earlier use would count against the
  // new body.
  out.clear();
  if (auto e = read_rest(out, max_bytes)) return std::unexpected(std::move(*e));
  return {};
}

std::string Response::read_head(std::size_t max_bytes) {
  std::string out;
  while (out.size() < max_bytes) {
    auto c = next_chunk(std::chrono::seconds(1));
    if (!c || c->kind == BodyChunk::Kind::End) break;
    // Takes only what still fits: with a limit of 100 and 90 held, a chunk of 30 adds 10. The
    // other 20 are dropped, so a later read does not continue exactly where this one stopped.
    if (c->kind == BodyChunk::Kind::Data) out.append(c->data, 0, max_bytes - out.size());
  }
  return out;
}

// ---- Client ----

Client::Client(ClientOptions options) : engine_(std::make_shared<internal::Engine>(std::move(options))) {}

const ClientOptions& Client::options() const { return engine_->options(); }

std::expected<Response, HttpError> Client::send(Request req, const CancelToken& cancel) const {
  const auto& log = http_log();
  const auto shown = [&req] {
    return req.key_in_path ? loggable_origin(req.url) : loggable_url(req.url);
  };
  if (log->should_log(spdlog::level::debug)) {
    log->debug("{} {} [{}]", req.method, shown(),
               loggable_headers(engine_->options().default_headers, req.headers));
  }
  auto t = engine_->start(req);
  // The callbacks hold weak pointers, since a token may live much longer than the request and must
  // not keep the engine or the transfer alive.
  std::weak_ptr<internal::Engine> weak_engine = engine_;
  std::weak_ptr<internal::Transfer> weak_t = t;
  auto reg = cancel.on_cancel([weak_engine, weak_t, cancel] {
    auto engine = weak_engine.lock();
    auto tr = weak_t.lock();
    if (engine && tr) engine->abort(tr, cancel_error(cancel.reason()));
  });
  const CancelToken& client_cancel = engine_->options().cancel;
  auto client_reg = client_cancel.on_cancel([weak_engine, weak_t, client_cancel] {
    auto engine = weak_engine.lock();
    auto tr = weak_t.lock();
    if (engine && tr) engine->abort(tr, cancel_error(client_cancel.reason()));
  });

  // A deadline on a fake clock passes when a test moves that clock: wake up to look.
  std::optional<ClockWaitScope> clock_scope;
  if (cancel.deadline()) clock_scope.emplace(t->mu, t->cv);
  for (;;) {
    (void)cancel.is_cancelled();
    std::unique_lock lk(t->mu);
    auto ready = [&] { return t->head_ready || t->done; };
    if (auto d = deadline_of(cancel)) {
      if (!ready()) t->cv.wait_until(lk, std::min(*d, std::chrono::steady_clock::now() + kClockWaitSlice));
    } else {
      // Without a deadline there is nothing to poll for; a cancellation gets here through the
      // callbacks registered above.
      t->cv.wait(lk, ready);
    }
    if (!ready()) continue;
    // Done without a head is the failure case. When both flags are set the caller still gets a
    // Response, and next_chunk reports the body or its error.
    if (!t->head_ready) {
      HttpError err = t->error.value_or(HttpError{HttpErrorKind::Other, "no response"});
      lk.unlock();
      log->debug("{} {} failed: {}", req.method, shown(), err.text);
      return std::unexpected(std::move(err));
    }
    // The registrations move into the response, so both tokens keep working while the body is
    // read. Status, headers and URL are copied under the lock, and their getters need none.
    Response r(engine_, t, std::move(reg), std::move(client_reg), cancel);
    r.status_ = t->status;
    r.headers_ = t->headers;
    r.url_ = t->url;
    lk.unlock();
    log->debug("{} {} -> {}", req.method, shown(), r.status_);
    return r;
  }
}

std::expected<FullResponse, HttpError> Client::fetch(Request req, const CancelToken& cancel,
                                                     std::optional<std::size_t> max_body_bytes) const {
  auto r = send(std::move(req), cancel);
  if (!r) return std::unexpected(r.error());
  auto body = r->read_all(max_body_bytes);
  // A failure in the body fails the whole fetch: the status and headers already received are
  // dropped with the response.
  if (!body) return std::unexpected(body.error());
  return FullResponse{r->status(), r->headers(), std::move(*body), r->url()};
}

}  // namespace zorv::http
