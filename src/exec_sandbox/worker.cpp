/*
 * Runs one script job in a JavaScript engine and reports its outcome. worker_stdio reads the job
 * from stdin, hands it to eval_job and writes one result to stdout. eval_job installs the host
 * context first, because run and the deadline lookup reach it through with_host, then creates the
 * engine, starts the optional watchdog and calls the context_ready hook before any script runs. In
 * run each failing step ends the job with a ScriptError, Timeout or TooLarge value.
 */
#include "exec_sandbox/worker.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "exec_sandbox/host_context.hpp"
#include "exec_sandbox/internal/host_natives.hpp"
#include "exec_sandbox/internal/js_engine.hpp"
#include "json/json.hpp"

namespace zorv::exec_sandbox {

namespace {

// Room the script's data may take beyond the address space the engine has reserved at start.
constexpr std::uint64_t kAddressSpaceHeadroom = 1ull << 30;

// Asks the engine to stop once the deadline has passed; joined before the context goes.
class Watchdog {
 public:
  Watchdog(js_engine::Context& ctx, std::chrono::steady_clock::time_point deadline)
      : thread_([this, &ctx, deadline] {
          std::unique_lock lock(mu_);
          // With the predicate, wait_until returns false only if the deadline passed while `done_`
          // was still unset, so a run that finished in time is not stopped. A deadline already in
          // the past requests the stop at once.
          if (!cv_.wait_until(lock, deadline, [this] { return done_; })) ctx.request_stop();
        }) {}
  ~Watchdog() {
    {
      // Setting the flag under the lock keeps it from falling between the thread's check of
      // `done_` and its going to sleep, where the notification would be missed and the join would
      // last until the deadline.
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
  // Declared last so that the mutex, the condition variable and the flag exist before the thread
  // starts using them.
  std::thread thread_;
};

// The outcome of a failed step: the engine's text of the pending error, a timeout when it holds
// the marker or when the watchdog stopped the run.
Outcome failure(js_engine::Context& ctx, std::string_view prefix = {}) {
  std::optional<std::string> text = js_engine::take_exception_text(ctx.cx());
  if (!text) {
    // A stopped run can end without a pending error, so the stop flag is what tells a timeout from
    // a script that failed without a value.
    if (ctx.stop_requested()) return Timeout{};
    text = "the script ended without an error value";
  }
  if (text->find(kTimeoutMarker) != std::string::npos) return Timeout{};
  return ScriptError{std::string(prefix) + *text};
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
  // Cleared so that the undefined test below concerns the script's own value, not the prelude's.
  value.setUndefined();
  if (!js_engine::evaluate(cx, job.script, "script", &value)) return failure(ctx);
  // A script can give its result in two ways. One ending in `1 + 1` yields 2 and `run` is not
  // called; one that only declares `function run() { return 5; }` yields undefined, so `run` is
  // called and 5 is the result. Without a callable `run` the value stays undefined.
  if (value.isUndefined()) {
    JS::RootedValue run_fn(cx);
    if (!JS_GetProperty(cx, ctx.global(), "run", &run_fn)) return failure(ctx);
    if (run_fn.isObject() && JS::IsCallable(&run_fn.toObject())) {
      if (!JS::Call(cx, JS::UndefinedHandleValue, run_fn, JS::HandleValueArray::empty(),
                    &value)) {
        return failure(ctx);
      }
    }
  }
  std::optional<std::string> text;
  if (!js_engine::stringify(cx, &value, text)) return failure(ctx);
  nlohmann::json result(nullptr);
  // No text means the value has no JSON form; the result then stays null and the job still
  // succeeds.
  if (text) {
    auto parsed = json::parse_outside(*text);
    if (!parsed) return ScriptError{parsed.error().message()};
    result = std::move(*parsed);
  }
  std::vector<std::string> logs = with_host([](HostCtx& h) { return std::move(h.logs); });
  const std::string compact = json::dump_compact(result);
  // The limit applies to the compact JSON in bytes, not to the engine's own text; a result of
  // exactly the limit passes.
  if (compact.size() > kMaxResultBytes) return TooLarge{compact.size()};
  return Success{std::move(result), std::move(logs)};
}

// The first field of statm is the total size in pages: 300000 pages of 4096 bytes give 1228800000.
// An unreadable file gives 0, which the caller takes as "unknown".
std::uint64_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The script cannot take more than the headroom: past it the engine reports "out of memory".
void cap_address_space() {
  const std::uint64_t current = address_space_bytes();
  if (current == 0) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
  const std::uint64_t cap = current + kAddressSpaceHeadroom;
  // setrlimit refuses a soft limit above the hard one, so in that case the limits stay as they
  // are. With 2 GiB in use the cap is 3 GiB, which needs a hard limit of at least that.
  if (limit.rlim_max != RLIM_INFINITY && cap > limit.rlim_max) return;
  limit.rlim_cur = cap;
  ::setrlimit(RLIMIT_AS, &limit);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write to a pipe may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The message goes to stderr so that stdout carries nothing but a result. The return value is
// passed on by worker_stdio.
int refuse(std::string_view message) {
  std::string line(message);
  line += '\n';
  write_all(STDERR_FILENO, line);
  return 2;
}

}  // namespace

Outcome eval_job(const Job& job, const EvalHooks& hooks) {
  const Reset reset = install_host(host_ctx_from_job(job, std::chrono::steady_clock::now()));
  std::string error;
  std::unique_ptr<js_engine::Context> ctx = js_engine::Context::create(error);
  if (!ctx) return ScriptError{"sandbox setup failed: " + error};
  const auto deadline = with_host([](HostCtx& h) { return h.deadline; });
  // Declared after `ctx`, so it is destroyed first: the thread is joined while the context it may
  // stop still exists.
  std::optional<Watchdog> watchdog;
  if (hooks.stop_at_deadline) watchdog.emplace(*ctx, deadline);
  if (hooks.context_ready) hooks.context_ready();
  return run(*ctx, job);
}

int worker_stdio() {
  std::string input;
  char buf[1 << 16];
  while (input.size() < kJobReadCap) {
    // Never asks for more than is left up to the cap, so the input cannot grow past kJobReadCap
    // however much is sent.
    const std::size_t want = std::min(sizeof buf, kJobReadCap - input.size());
    const ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse("exec-sandbox worker: could not read the job from stdin");
    }
    if (n == 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  if (input.size() > kMaxJobBytes) return refuse("exec-sandbox worker: job over the 32MB cap");
  auto job = read_job(input);
  if (!job) return refuse("exec-sandbox worker: malformed job: " + job.error().message());
  input.clear();
  input.shrink_to_fit();
  // The cap is set from the hook, once the engine has reserved its address space; measured
  // earlier, that reservation would eat into the headroom.
  const Outcome outcome = eval_job(*job, EvalHooks{.context_ready = cap_address_space});
  // A failed script is still a reported outcome, so this path returns 0; 2 is kept for jobs that
  // could not be read or parsed.
  write_all(STDOUT_FILENO, result_line(outcome));
  return 0;
}

}  // namespace zorv::exec_sandbox
