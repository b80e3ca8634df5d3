/*
 * Counts durable steps and, in the test build, ends the process or hands back an errno when the
 * count or a named point matches what was armed. The counter is atomic; the armed settings and the
 * trace share one mutex. An armed step number is compared with the running total, so call
 * reset_steps() first when counting must start at 1.
 */
#include "store/failpoint.hpp"

#if defined(ZORV_FAIL_POINTS) && ZORV_FAIL_POINTS
#include <atomic>
#include <utility>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <mutex>

#include <unistd.h>
#endif

namespace zorv::failpoint {

const char* step_name(Step s) {
  switch (s) {
    case Step::Create: return "create";
    case Step::Write: return "write";
    case Step::Sync: return "sync";
    case Step::Rename: return "rename";
    case Step::Remove: return "remove";
    case Step::MakeDir: return "mkdir";
    case Step::SyncDir: return "sync-dir";
  }
  return "step";
}

#if defined(ZORV_FAIL_POINTS) && ZORV_FAIL_POINTS

namespace {

struct Armed {
  std::uint64_t crash_step = 0;  // 0: none
  Kill crash_how = Kill::Exit;
  std::uint64_t error_step = 0;  // 0: none
  int error = 0;
  std::string point;             // empty: none
  std::uint64_t point_hit = 0;
  std::uint64_t point_seen = 0;
  Kill point_how = Kill::Exit;
};

std::atomic<std::uint64_t> g_steps{0};
std::mutex g_mu;  // guards g_armed and the trace
Armed g_armed;
bool g_tracing = false;
std::vector<StepRecord> g_trace;

[[noreturn]] void die(Kill how) {
  if (how == Kill::Signal) {
    ::raise(SIGKILL);
  }
  ::_exit(kCrashExitStatus);
}

}  // namespace

int on_step(Step step, std::string_view path) {
  // fetch_add answers the old count, so the first step after a reset is 1 and an unarmed 0 does
  // not match it.
  const std::uint64_t n = g_steps.fetch_add(1) + 1;
  std::lock_guard lock(g_mu);
  if (g_armed.crash_step == n) die(g_armed.crash_how);
  // Recorded before the error check, so a step made to fail still appears in the trace.
  if (g_tracing) g_trace.push_back({step, std::string(path)});
  if (g_armed.error_step == n) return g_armed.error;
  return 0;
}

void on_point(std::string_view name) {
  std::lock_guard lock(g_mu);
  if (g_armed.point.empty() || g_armed.point != name) return;
  // With point_hit 2, the first reach raises point_seen to 1 and goes on; the second ends the
  // process.
  if (++g_armed.point_seen == g_armed.point_hit) die(g_armed.point_how);
}

void arm_crash_at_step(std::uint64_t n, Kill how) {
  std::lock_guard lock(g_mu);
  g_armed.crash_step = n;
  g_armed.crash_how = how;
}

void arm_error_at_step(std::uint64_t n, int err) {
  std::lock_guard lock(g_mu);
  g_armed.error_step = n;
  g_armed.error = err;
}

void arm_crash_at_point(std::string name, std::uint64_t hit, Kill how) {
  std::lock_guard lock(g_mu);
  g_armed.point = std::move(name);
  g_armed.point_hit = hit;
  g_armed.point_seen = 0;
  g_armed.point_how = how;
}

void disarm() {
  std::lock_guard lock(g_mu);
  // The step counter and the trace keep their state.
  g_armed = Armed{};
}

void reset_steps() { g_steps.store(0); }

std::uint64_t steps_taken() { return g_steps.load(); }

bool flush_skipped() {
  // The environment is read once, on the first call; later changes to it have no effect.
  static const bool skipped = [] {
    const char* v = std::getenv("ZORV_TEST_SKIP_FLUSH");
    return v && std::string_view(v) == "1";
  }();
  return skipped;
}

void start_trace() {
  std::lock_guard lock(g_mu);
  g_trace.clear();
  g_tracing = true;
}

std::vector<StepRecord> stop_trace() {
  std::lock_guard lock(g_mu);
  g_tracing = false;
  return std::exchange(g_trace, {});
}

#endif

}  // namespace zorv::failpoint
