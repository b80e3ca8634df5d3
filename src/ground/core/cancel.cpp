#include "core/cancel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/clock_wait.hpp"

namespace zorv {

namespace {

using std::chrono::nanoseconds;

MonoTime saturating_add(MonoTime t, nanoseconds d) {
  if (d <= nanoseconds::zero()) return t;
  if (d > MonoTime::max() - t) return MonoTime::max();
  return t + d;
}

}  // namespace

const char* cancel_reason_text(CancelReason reason) {
  switch (reason) {
    case CancelReason::None: return "";
    case CancelReason::Cancelled: return "cancelled";
    case CancelReason::TimedOut: return "timed out";
  }
  return "";
}

struct CancelToken::State {
  // Read without the lock on every check; written once, under `mu`.
  std::atomic<CancelReason> reason{CancelReason::None};
  // The earliest of this token's and its ancestors'. Fixed before the state is shared.
  std::optional<MonoTime> deadline;
  std::mutex mu;
  std::condition_variable cv;                 // wait_for() waiters
  std::vector<std::weak_ptr<State>> children;  // guarded by `mu`; emptied when the token ends
  std::stop_source wakeups;                   // runs the on_cancel() callbacks

  bool deadline_passed() const { return deadline && clock().now_mono() >= *deadline; }

  // Sets the reason once, runs the callbacks and passes the reason down to the children. Must
  // not be called with `mu` held: callbacks take their owners' locks.
  void latch(CancelReason r) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (reason.load(std::memory_order_relaxed) != CancelReason::None) return;
      reason.store(r, std::memory_order_release);
      kids.swap(children);
      cv.notify_all();
    }
    wakeups.request_stop();
    for (auto& k : kids)
      if (auto c = k.lock()) c->latch(r);
  }

  CancelReason observe() {
    CancelReason r = reason.load(std::memory_order_acquire);
    if (r != CancelReason::None) return r;
    if (deadline_passed()) {
      latch(CancelReason::TimedOut);
      return reason.load(std::memory_order_acquire);
    }
    return CancelReason::None;
  }

  CancelReason wait_until(MonoTime end) {
    ClockWaitScope scope(mu, cv);
    std::unique_lock lk(mu);
    for (;;) {
      CancelReason r = reason.load(std::memory_order_acquire);
      if (r != CancelReason::None) return r;
      MonoTime now = clock().now_mono();
      if (deadline && now >= *deadline) {
        lk.unlock();
        latch(CancelReason::TimedOut);
        return reason.load(std::memory_order_acquire);
      }
      if (now >= end) return CancelReason::None;
      MonoTime until = deadline ? std::min(end, *deadline) : end;
      cv.wait_for(lk, std::min<nanoseconds>(until - now, kClockWaitSlice));
    }
  }
};

struct CancelRegistration::Impl {
  Impl(std::stop_token t, std::function<void()> fn) : cb(std::move(t), std::move(fn)) {}
  std::stop_callback<std::function<void()>> cb;
};

CancelRegistration::CancelRegistration() = default;
CancelRegistration::CancelRegistration(CancelRegistration&&) noexcept = default;
CancelRegistration& CancelRegistration::operator=(CancelRegistration&&) noexcept = default;
CancelRegistration::~CancelRegistration() = default;

// ---- CancelToken ----

CancelReason CancelToken::reason() const { return s_ ? s_->observe() : CancelReason::None; }

void CancelToken::check() const {
  CancelReason r = reason();
  if (r != CancelReason::None) throw Cancelled(r);
}

std::optional<MonoTime> CancelToken::deadline() const { return s_ ? s_->deadline : std::nullopt; }

CancelRegistration CancelToken::on_cancel(std::function<void()> wake) const {
  CancelRegistration reg;
  if (!s_) return reg;
  // Let a passed deadline count first, so that the callback runs at once for it.
  (void)s_->observe();
  reg.impl_ = std::make_unique<CancelRegistration::Impl>(s_->wakeups.get_token(), std::move(wake));
  return reg;
}

CancelReason CancelToken::wait_for(nanoseconds d) const {
  MonoTime end = saturating_add(clock().now_mono(), d);
  if (s_) return s_->wait_until(end);
  State never;  // a token that cannot end still waits out its time
  return never.wait_until(end);
}

CancelReason CancelToken::wait() const { return wait_for(nanoseconds::max()); }

// ---- CancelSource ----

CancelSource::CancelSource() : s_(std::make_shared<CancelToken::State>()) {}

CancelSource::CancelSource(const CancelToken& parent) : CancelSource(parent, MonoTime::max()) {}

CancelSource::CancelSource(const CancelToken& parent, MonoTime deadline)
    : s_(std::make_shared<CancelToken::State>()) {
  if (deadline != MonoTime::max()) s_->deadline = deadline;
  const auto& p = parent.s_;
  if (!p) return;
  if (p->deadline) s_->deadline = s_->deadline ? std::min(*s_->deadline, *p->deadline) : p->deadline;
  CancelReason inherited = CancelReason::None;
  {
    std::lock_guard lk(p->mu);
    inherited = p->reason.load(std::memory_order_relaxed);
    if (inherited == CancelReason::None) {
      // Drop the entries of children that are gone before the list grows.
      auto& kids = p->children;
      if (kids.size() >= 16 && (kids.size() & (kids.size() - 1)) == 0)
        std::erase_if(kids, [](const std::weak_ptr<CancelToken::State>& k) { return k.expired(); });
      kids.push_back(s_);
    }
  }
  if (inherited != CancelReason::None) s_->latch(inherited);
}

CancelSource CancelSource::with_timeout(const CancelToken& parent, nanoseconds timeout) {
  return CancelSource(parent, saturating_add(clock().now_mono(), timeout));
}

CancelSource::CancelSource(CancelSource&&) noexcept = default;

CancelSource& CancelSource::operator=(CancelSource&& other) noexcept {
  if (this != &other) {
    cancel();
    s_ = std::move(other.s_);
  }
  return *this;
}

CancelSource::~CancelSource() { cancel(); }

CancelToken CancelSource::token() const { return CancelToken(s_); }

void CancelSource::cancel(CancelReason reason) {
  if (!s_) return;
  if (s_->deadline_passed() || reason == CancelReason::TimedOut) {
    s_->latch(CancelReason::TimedOut);
  } else {
    s_->latch(CancelReason::Cancelled);
  }
}

}  // namespace zorv
