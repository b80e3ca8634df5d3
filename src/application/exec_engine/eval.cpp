// The evaluation of one job in the engine, the module's one entry point, and the program's
// functions the module's code calls, forwarded to the implementations the program hands over.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "exec_engine/host_natives.hpp"
#include "exec_engine/js_engine.hpp"
#include "exec_sandbox/host_context.hpp"
#include "exec_sandbox/internal/engine_module.hpp"
#include "exec_sandbox/worker.hpp"
#include "json/json.hpp"
#include "tools/registry_search.hpp"

namespace zorv::exec_sandbox {

namespace {

// Asks the engine to stop once the deadline has passed; joined before the context goes.
class Watchdog {
 public:
  Watchdog(js_engine::Context& ctx, std::chrono::steady_clock::time_point deadline)
      : thread_([this, &ctx, deadline] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_until(lock, deadline, [this] { return done_; })) ctx.request_stop();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The outcome of a failed step: the engine's text of the pending error, a timeout when it holds
// the marker or when the watchdog stopped the run.
Outcome failure(js_engine::Context& ctx, std::string_view prefix = {}) {
  std::optional<std::string> text = js_engine::take_exception_text(ctx.cx());
  if (!text) {
    if (ctx.stop_requested()) return Timeout{};
    text = "the script ended without an error value";
  }
  if (text->find(kTimeoutMarker) != std::string::npos) return Timeout{};
  return ScriptError{std::string(prefix) + *text};
}

// A promise as the chosen value stands for what it settled to, the queue being empty: its value,
// or the script error of its rejection (a timeout when the rejection carries the marker). Nothing
// when the value is no promise or it was fulfilled (then `value` holds its result).
std::optional<Outcome> settle(js_engine::Context& ctx, JS::MutableHandleValue value) {
  if (!value.isObject()) return std::nullopt;
  JSContext* cx = ctx.cx();
  JS::RootedObject promise(cx, &value.toObject());
  if (!JS::IsPromiseObject(promise)) return std::nullopt;
  switch (JS::GetPromiseState(promise)) {
    case JS::PromiseState::Pending:
      // Out of memory, the engine may have settled a promise of the chain without queueing what
      // waits on it: the chain stopped there, and the cause is the memory.
      if (ctx.ran_out_of_memory()) return ScriptError{"out of memory"};
      return ScriptError{"the script's promise never settled"};
    case JS::PromiseState::Fulfilled:
      value.set(JS::GetPromiseResult(promise));
      return std::nullopt;
    case JS::PromiseState::Rejected:
      break;
  }
  JS::RootedValue reason(cx, JS::GetPromiseResult(promise));
  std::string text;
  if (!js_engine::value_to_utf8(cx, reason, text)) {
    if (!JS_IsExceptionPending(cx)) return Timeout{};
    JS_ClearPendingException(cx);
    text = "uncaught exception";
  }
  if (text.find(kTimeoutMarker) != std::string::npos) return Timeout{};
  return ScriptError{std::move(text)};
}

Outcome run(js_engine::Context& ctx, const Job& job) {
  JSContext* cx = ctx.cx();
  std::string error;
  if (!host::define_zorv(cx, ctx.global(), error) ||
      !host::define_console(cx, ctx.global(), error)) {
    return ScriptError{"sandbox setup failed: " + error};
  }
  JS::RootedValue value(cx);
  if (!js_engine::evaluate(cx, kPrelude, "prelude", &value)) {
    return failure(ctx, "sandbox prelude failed: ");
  }
  value.setUndefined();
  if (!js_engine::evaluate(cx, job.script, "script", &value)) return failure(ctx);
  if (!ctx.drain_jobs()) return failure(ctx);
  if (value.isUndefined()) {
    JS::RootedValue run_fn(cx);
    if (!JS_GetProperty(cx, ctx.global(), "run", &run_fn)) return failure(ctx);
    if (run_fn.isObject() && JS::IsCallable(&run_fn.toObject())) {
      if (!JS::Call(cx, JS::UndefinedHandleValue, run_fn, JS::HandleValueArray::empty(),
                    &value)) {
        return failure(ctx);
      }
      if (!ctx.drain_jobs()) return failure(ctx);
    }
  }
  if (auto settled = settle(ctx, &value)) return std::move(*settled);
  std::optional<std::string> text;
  if (!js_engine::stringify(cx, &value, text)) return failure(ctx);
  nlohmann::json result(nullptr);
  if (text) {
    auto parsed = json::parse_outside(*text);
    if (!parsed) return ScriptError{parsed.error().message()};
    result = std::move(*parsed);
  }
  std::vector<std::string> logs = with_host([](HostCtx& h) { return std::move(h.logs); });
  const std::string compact = json::dump_compact(result);
  if (compact.size() > kMaxResultBytes) return TooLarge{compact.size()};
  return Success{std::move(result), std::move(logs)};
}

Outcome evaluate(const Job& job, const EvalHooks& hooks) {
  const Reset reset = install_host(host_ctx_from_job(job, std::chrono::steady_clock::now()));
  std::string error;
  std::unique_ptr<js_engine::Context> ctx = js_engine::Context::create(error);
  if (!ctx) return ScriptError{"sandbox setup failed: " + error};
  const auto deadline = with_host([](HostCtx& h) { return h.deadline; });
  std::optional<Watchdog> watchdog;
  if (hooks.stop_at_deadline) watchdog.emplace(*ctx, deadline);
  if (hooks.context_ready) hooks.context_ready();
  return run(*ctx, job);
}

}  // namespace

}  // namespace zorv::exec_sandbox

namespace {
// Set for the length of each call of the entry point, on the thread that evaluates.
thread_local const zorv::exec_sandbox::internal::EngineLinks* t_links = nullptr;
const zorv::exec_sandbox::internal::EngineLinks& links() { return *t_links; }
}  // namespace

// What the module's code calls from the program.
namespace zorv::json {
std::string dump_compact(const nlohmann::json& v) { return links().dump_compact(v); }
std::expected<nlohmann::json, JsonError> parse_outside(std::string_view text) {
  return links().parse_outside(text);
}
std::string JsonError::message() const { return links().json_error_message(*this); }
}  // namespace zorv::json

namespace zorv::text {
std::string_view trim(std::string_view s) { return links().trim(s); }
std::string truncate_chars_with_ellipsis(std::string_view s, std::size_t max_chars, CutEnd end) {
  return links().truncate_chars_with_ellipsis(s, max_chars, end);
}
}  // namespace zorv::text

namespace zorv::exec_sandbox::internal {
HostSlot& host_slot() { return links().host_slot(); }
}  // namespace zorv::exec_sandbox::internal

namespace zorv::first_party_mcp {
std::optional<nlohmann::json> registry_artifact_by_id(std::string_view id) {
  return links().registry_artifact_by_id(id);
}
}  // namespace zorv::first_party_mcp

extern "C" __attribute__((visibility("default"))) void zorv_exec_eval_job(
    const zorv::exec_sandbox::internal::EngineLinks* links, const zorv::exec_sandbox::Job* job,
    const zorv::exec_sandbox::EvalHooks* hooks, zorv::exec_sandbox::Outcome* out) {
  t_links = links;
  struct Unset {
    ~Unset() { t_links = nullptr; }
  } unset;
  *out = zorv::exec_sandbox::evaluate(*job, *hooks);
}
