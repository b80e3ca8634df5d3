#pragma once
// The host context of one sandbox run: the job's data and the run's mutable state (log lines,
// generator state), held in a per-thread slot while the run is evaluated, and the one way host
// functions reach it (`with_host`).
//
// Threads: the slot is per thread; the context belongs to the thread that installed it. A host
// function borrows it for one read or update and never while script code can run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "exec_sandbox/job.hpp"

namespace zorv::exec_sandbox {

inline constexpr std::uint64_t kRngSeed = 0x9e3779b97f4a7c15ULL;
inline constexpr std::string_view kHostMissing = "sandbox host context is set during eval";

struct HostCtx {
  std::string project_id;
  std::vector<std::string> logs;
  std::optional<std::string> board_error;
  std::optional<std::string> looks_error;
  std::optional<std::string> now;
  std::chrono::steady_clock::time_point deadline;
  nlohmann::json planner_posts;
  std::optional<nlohmann::json> board;
  std::optional<nlohmann::json> looks;
  std::uint64_t rng_state = kRngSeed;
  // The compact text of `board`, written on the first read: the snapshot never changes during a
  // run, and every read hands the script a fresh value parsed from it.
  std::optional<std::string> board_text;
};

// The context of `job` with its deadline at `installed_at` plus the job's budget, at most 2 s.
HostCtx host_ctx_from_job(const Job& job, std::chrono::steady_clock::time_point installed_at);

namespace internal {
struct HostSlot {
  std::optional<HostCtx> ctx;
  bool borrowed = false;
};
HostSlot& host_slot();
}  // namespace internal

// Empties this thread's slot when it goes away. Made only by install_host.
class Reset {
 public:
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;
  ~Reset();

 private:
  friend Reset install_host(HostCtx ctx);
  Reset() = default;
};

// Puts `ctx` into this thread's slot (replacing what it held) and arms the guard.
[[nodiscard]] Reset install_host(HostCtx ctx);
// True while this thread's slot holds a context.
bool host_installed();

// Calls `f` with this thread's context, borrowed for the duration of the call. An empty slot, or a
// nested borrow, is a defect: std::logic_error with kHostMissing (or "already borrowed").
template <class F> decltype(auto) with_host(F&& f) {
  internal::HostSlot& slot = internal::host_slot();
  if (!slot.ctx) throw std::logic_error(std::string(kHostMissing));
  if (slot.borrowed) throw std::logic_error("sandbox host context is already borrowed");
  struct Borrow {
    bool& flag;
    ~Borrow() { flag = false; }
  };
  slot.borrowed = true;
  Borrow borrow{slot.borrowed};
  return std::forward<F>(f)(*slot.ctx);
}

}  // namespace zorv::exec_sandbox
