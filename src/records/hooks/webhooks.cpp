/*
 * Posts a firing's webhooks in parallel and records how each one ended. dispatch_webhooks_async
 * hands the batch to a thread running run_batch, which starts one delivery thread per webhook that
 * gets a slot. Deliveries call webhook_fire and put the outcome in a mailbox the batch reads until
 * the results are in or the deadline passes. The two process-wide counters limit the load: a slot
 * is taken before a thread starts and given back by that thread, or by its starter when the start
 * fails.
 */
#include "hooks/webhooks.hpp"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "core/time.hpp"
#include "hooks/hook_registry.hpp"
#include "hooks/internal/loopback_http.hpp"
#include "json/json.hpp"

namespace zorv::hooks {

namespace {

using Json = nlohmann::json;

// Every thread of this module: finished ones are joined when the next one starts, the rest when
// the process ends (or a test asks).
class ThreadHolder {
 public:
  ~ThreadHolder() { join_all(); }

  // Starts `body`; false (nothing started) when the system refuses a thread.
  bool start(std::function<void()> body) {
    // Shared by the thread and its list entry. It is set as the thread's last step, so a join
    // after seeing it true hardly waits.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    reap_locked();
    try {
      threads_.push_back({std::thread([body = std::move(body), done] {
                            body();
                            done->store(true);
                          }),
                          done});
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Threads are joined outside the lock because a batch thread being joined may itself call
  // start(), which needs mu_. Such late deliveries land in the emptied list, so the loop goes
  // round until it finds the list empty.
  void join_all() {
    for (;;) {
      std::list<Entry> all;
      {
        std::lock_guard lock(mu_);
        if (threads_.empty()) return;
        all.swap(threads_);
      }
      for (Entry& e : all)
        if (e.thread.joinable()) e.thread.join();
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Entry> threads_;
};

ThreadHolder& holder() {
  static ThreadHolder h;
  return h;
}

// One message per delivery; the batch is the only receiver.
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::size_t, std::expected<Json, AppError>>> messages;
  // Set under mu once the batch stops reading; a delivery finishing later then drops its outcome
  // instead of queueing it.
  bool receiver_gone = false;
};

Json capacity_detail(std::string_view reason) {
  return Json{{"cap", kMaxInFlight}, {"reason", reason}};
}

void run_batch(std::vector<HookAction> webhooks, HookEvent event, Json payload) {
  // Taken before any delivery starts, so the time spent starting threads counts against the 750
  // ms.
  const MonoTime deadline = zorv::clock().now_mono() + kBatchDeadline;
  // Shared ownership, since a slow delivery can outlive this function and still lock the mailbox.
  auto box = std::make_shared<Mailbox>();
  std::map<std::size_t, HookAction> pending;
  for (std::size_t i = 0; i < webhooks.size(); ++i) {
    const HookAction& action = webhooks[i];
    if (!take_slot(webhooks_in_flight())) {
      note_firing(event, action, "skipped", capacity_detail("global webhook capacity"));
      continue;
    }
    // Entered by index before the thread starts, so two webhooks with the same URL stay separate.
    // Whatever is left here after the wait has had no row written.
    pending.emplace(i, action);
    const bool started = holder().start([box, i, event, url = action.url, payload] {
      auto outcome = webhook_fire(url, event, payload);
      {
        std::lock_guard lock(box->mu);
        if (!box->receiver_gone) box->messages.emplace_back(i, std::move(outcome));
      }
      box->cv.notify_all();
      webhooks_in_flight().fetch_sub(1);
    });
    // The delivery body never ran, so its slot is returned here, and the entry is removed to keep
    // the deadline loop below from writing a second row.
    if (!started) {
      webhooks_in_flight().fetch_sub(1);
      pending.erase(i);
      note_firing(event, action, "error", Json("could not start a webhook delivery thread"));
    }
  }
  {
    std::unique_lock lock(box->mu);
    ClockWaitScope scope(box->mu, box->cv);
    while (!pending.empty()) {
      // The deadline is checked only while the mailbox is empty, so outcomes already queued are
      // still recorded after it passes. Each wait is at most one slice long, after which
      // zorv::clock() is read again.
      while (box->messages.empty()) {
        const MonoTime now = zorv::clock().now_mono();
        if (now >= deadline) break;
        box->cv.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, kClockWaitSlice));
      }
      if (box->messages.empty()) break;
      auto [i, outcome] = std::move(box->messages.front());
      box->messages.pop_front();
      const auto it = pending.find(i);
      if (it == pending.end()) continue;
      // Copied because the erase below destroys the map's own entry.
      const HookAction action = it->second;
      pending.erase(it);
      // The row is written without the mutex, so other deliveries can post their outcomes
      // meanwhile.
      lock.unlock();
      if (outcome) note_firing(event, action, "ok", std::move(*outcome));
      else note_firing(event, action, "error", Json(outcome.error().what()));
      lock.lock();
    }
    box->receiver_gone = true;
    box->messages.clear();
  }
  for (const auto& [i, action] : pending)
    note_firing(event, action, "error",
                Json{{"deadline_ms", kBatchDeadline.count()}, {"reason", "aggregate event deadline"}});
  webhook_batches_in_flight().fetch_sub(1);
}

bool valid_port(std::string_view text, std::uint16_t& port) {
  // One leading plus is accepted: "+8080" gives 8080, while "", "+", "80a" and "65536" are
  // refused. On failure port is left untouched.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  unsigned long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

std::atomic<std::uint64_t>& webhook_batches_in_flight() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

std::atomic<std::uint64_t>& webhooks_in_flight() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

bool take_slot(std::atomic<std::uint64_t>& counter) {
  std::uint64_t now = counter.load();
  while (now < kMaxInFlight) {
    // A failed exchange reloads now with the current count, so the limit is tested again before
    // each retry and the counter can't pass 16 through this function.
    if (counter.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{{{:x}}}", u);
    else out += c;
  }
  return out + "\"";
}

std::expected<Json, AppError> webhook_fire(std::string_view url, HookEvent event, const Json& payload) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme))
    return std::unexpected(AppError::config("webhook url must be http://localhost|127.0.0.1|::1 \u2014 got " + quoted(url)));
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view host_part = rest.substr(0, slash);
  const std::string path = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
  std::string_view host = host_part;
  std::uint16_t port = 80;
  if (const std::size_t colon = host_part.rfind(':'); colon != std::string_view::npos) {
    host = host_part.substr(0, colon);
    if (!valid_port(host_part.substr(colon + 1), port))
      return std::unexpected(AppError::config("webhook url has a bad port: " + quoted(url)));
  }
  // An exact, case-sensitive comparison of the host as written, made before any name is resolved
  // or connection opened.
  if (host != "localhost" && host != "127.0.0.1" && host != "::1" && host != "[::1]")
    return std::unexpected(AppError::config("webhook host must be localhost \u2014 refused " + quoted(host)));

  // The ordered type keeps event, fired_at and payload in the order they are added.
  nlohmann::ordered_json body;
  body["event"] = event_name(event);
  body["fired_at"] = timefmt::rfc3339(zorv::clock().now_utc());
  body["payload"] = payload;  // a sorted object: its keys stay in byte order
  // Invalid UTF-8 is replaced, as the default handler would throw. The text is built once so that
  // Content-Length counts the very bytes sent.
  const std::string body_text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // The connection needs the bare address, so "[::1]" becomes "::1"; the Host header keeps the
  // form in the URL.
  std::string name(host);
  while (!name.empty() && name.front() == '[') name.erase(name.begin());
  while (!name.empty() && name.back() == ']') name.pop_back();
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      path, host, port, body_text.size(), body_text);
  auto status = internal::post_to_loopback({.url = std::string(url), .host = name, .port = port}, request);
  if (!status) return std::unexpected(std::move(status.error()));
  // Redirects are failures too, and so is the 0 that stands for an unreadable status line.
  if (*status < 200 || *status > 299)
    return std::unexpected(AppError::network(fmt::format("webhook {} answered HTTP {}", url, *status)));
  return Json{{"status", *status}, {"webhook", url}};
}

void dispatch_webhooks_async(std::vector<HookAction> webhooks, HookEvent event, Json payload) {
  // Kept by this function as well as by the thread body, so the actions are still at hand for the
  // error rows when the thread can't be started.
  auto shared = std::make_shared<std::tuple<std::vector<HookAction>, HookEvent, Json>>(
      std::move(webhooks), event, std::move(payload));
  const bool started = holder().start([shared] {
    auto& [w, e, p] = *shared;
    run_batch(std::move(w), e, std::move(p));
  });
  if (!started) {
    auto& [w, e, p] = *shared;
    for (const HookAction& action : w)
      note_firing(e, action, "error", Json("could not start a webhook batch thread"));
    webhook_batches_in_flight().fetch_sub(1);
  }
}

void join_webhook_threads() { holder().join_all(); }

}  // namespace zorv::hooks
