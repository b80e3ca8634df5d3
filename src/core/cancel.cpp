/*
 * Implements cancellation with two linked parts in one shared State: an atomic reason, which
 * callers query, and a stop_source, which runs the registered wake-up callbacks. Explicit cancels
 * and passed deadlines both go through fire(), so the first reason wins. No timer watches the
 * deadline; it is compared with the clock only inside reason().
 */
#include "core/cancel.hpp"

#include <atomic>
#include <stop_token>

namespace zorv {

struct CancelToken::State {
  std::stop_source source;
  std::atomic<CancelReason> reason{CancelReason::None};
  // Steady-clock ticks since its epoch; 0 means no deadline.
  std::atomic<MonoTime::rep> deadline{0};
};

struct CancelRegistration::Impl {
  explicit Impl(std::stop_token t, std::function<void()> fn) : cb(std::move(t), std::move(fn)) {}
  std::stop_callback<std::function<void()>> cb;
};

CancelRegistration::CancelRegistration() = default;
CancelRegistration::CancelRegistration(CancelRegistration&&) noexcept = default;
CancelRegistration& CancelRegistration::operator=(CancelRegistration&&) noexcept = default;
CancelRegistration::~CancelRegistration() = default;

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

namespace {
void fire(std::atomic<CancelReason>& slot, std::stop_source& source, CancelReason reason) {
  auto expected = CancelReason::None;
  // Succeeds only from None, so a later reason is dropped. It precedes request_stop() because
  // callbacks run inside that call and must already see the reason.
  slot.compare_exchange_strong(expected, reason);
  source.request_stop();
}
}  // namespace

void CancelToken::cancel(CancelReason reason) {
  fire(s_->reason, s_->source, reason == CancelReason::None ? CancelReason::Cancelled : reason);
}

bool CancelToken::is_cancelled() const { return reason() != CancelReason::None; }

CancelReason CancelToken::reason() const {
  auto r = s_->reason.load();
  if (r != CancelReason::None) return r;
  auto d = s_->deadline.load();
  if (d != 0 && clock().now_mono().time_since_epoch().count() >= d) {
    fire(s_->reason, s_->source, CancelReason::TimedOut);
    // Reloaded because another thread may have cancelled since the first load, and its reason then
    // stands.
    return s_->reason.load();
  }
  return CancelReason::None;
}

void CancelToken::set_deadline(MonoTime deadline) {
  auto ticks = deadline.time_since_epoch().count();
  // Zero is reserved for no deadline, so a deadline exactly at the epoch moves one tick later.
  s_->deadline.store(ticks == 0 ? 1 : ticks);
}

std::optional<MonoTime> CancelToken::deadline() const {
  auto d = s_->deadline.load();
  if (d == 0) return std::nullopt;
  return MonoTime(MonoTime::duration(d));
}

CancelRegistration CancelToken::on_cancel(std::function<void()> wake) const {
  // Let a passed deadline count before registering, so the callback runs at once for it.
  (void)reason();
  CancelRegistration reg;
  reg.impl_ = std::make_unique<CancelRegistration::Impl>(s_->source.get_token(), std::move(wake));
  return reg;
}

}  // namespace zorv
