#include "backends/run_registry.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace zorv::backends {

namespace {

struct ActiveRun {
  CancelFlag flag;
  std::uint64_t generation = 0;
};

using ActiveMap = std::map<std::string, ActiveRun, std::less<>>;
using EarlyMap = std::map<std::string, MonoTime, std::less<>>;

// Map nodes are made before the mutex is taken and freed after it is released: inserting or
// extracting a node neither allocates nor throws.
struct Registry {
  std::mutex mu;
  std::condition_variable left;  // a run has left the active map
  ActiveMap active;
  EarlyMap early;
};

Registry& registry() {
  static Registry r;
  return r;
}

constexpr std::string_view kStopFailed =
    "Could not stop an account-owned backend process; account transition was cancelled before "
    "credentials were purged.";

std::size_t runs_of_other_generations(const ActiveMap& active, std::uint64_t generation) {
  return static_cast<std::size_t>(std::ranges::count_if(
      active, [&](const auto& entry) { return entry.second.generation != generation; }));
}

}  // namespace

CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

RunRegistration::RunRegistration(RunRegistration&& other) noexcept
    : id_(std::move(other.id_)), owned_(std::exchange(other.owned_, false)) {}

RunRegistration& RunRegistration::operator=(RunRegistration&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::move(other.id_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

RunRegistration::~RunRegistration() { release(); }

void RunRegistration::release() noexcept {
  if (!std::exchange(owned_, false)) return;
  Registry& r = registry();
  ActiveMap::node_type gone;  // freed after the unlock
  {
    const std::lock_guard lock(r.mu);
    if (const auto it = r.active.find(id_); it != r.active.end()) gone = r.active.extract(it);
  }
  r.left.notify_all();
}

std::expected<std::optional<RunRegistration>, AppError> register_run(std::string run_id,
                                                                      std::uint64_t generation,
                                                                      CancelFlag flag) {
  Registry& r = registry();
  ActiveMap made;
  made.emplace(run_id, ActiveRun{flag, generation});
  ActiveMap::node_type node = made.extract(made.begin());
  EarlyMap::node_type early;  // freed after the unlock
  bool taken = false;
  {
    const std::lock_guard lock(r.mu);
    if (r.active.contains(run_id)) {
      taken = true;
    } else if (const auto it = r.early.find(run_id); it != r.early.end()) {
      early = r.early.extract(it);
      flag->store(true);
    } else {
      r.active.insert(std::move(node));
    }
  }
  if (taken) {
    return std::unexpected(
        AppError::client(409, fmt::format("Backend run id '{}' is already active.", run_id)));
  }
  if (early) return std::optional<RunRegistration>();
  return std::optional<RunRegistration>(RunRegistration(std::move(run_id)));
}

bool backend_cancel_cmd(std::string_view run_id) {
  const MonoTime now = clock().now_mono();
  const std::string_view id = text::trim(run_id);
  if (id.empty() || id.size() > kMaxRunIdBytes) return false;
  Registry& r = registry();
  EarlyMap made;
  made.emplace(std::string(id), now);
  EarlyMap::node_type node = made.extract(made.begin());
  EarlyMap::node_type evicted;  // freed after the unlock, with `node` when it went unused
  {
    const std::lock_guard lock(r.mu);
    if (const auto it = r.active.find(id); it != r.active.end()) {
      it->second.flag->store(true);
      return true;
    }
    if (const auto it = r.early.find(id); it != r.early.end()) {
      it->second = now;
      return true;
    }
    if (r.early.size() >= kMaxEarlyCancels) {
      const auto earliest = std::ranges::min_element(
          r.early, [](const auto& a, const auto& b) { return a.second < b.second; });
      evicted = r.early.extract(earliest);
    }
    r.early.insert(std::move(node));
  }
  return true;
}

std::expected<std::size_t, AppError> terminate_runs_for_account_transition(
    std::uint64_t generation) {
  Registry& r = registry();
  // The limit counts from before any run is flagged, so a run that leaves at once never meets a
  // clock that has not started it yet. The clock is read outside the mutex.
  const MonoTime deadline = clock().now_mono() + kTransitionStopLimit;
  EarlyMap forgotten;  // freed after the unlock
  // Made before the mutex is taken: clock_moved() takes its own lock and then ours.
  const ClockWaitScope clock_wait(r.mu, r.left);
  std::unique_lock lock(r.mu);
  forgotten.swap(r.early);
  const std::size_t flagged = runs_of_other_generations(r.active, generation);
  if (flagged == 0) return 0;
  for (auto& [id, run] : r.active) {
    if (run.generation != generation) run.flag->store(true);
  }
  lock.unlock();
  for (;;) {
    const MonoTime now = clock().now_mono();
    lock.lock();
    // Checked before the deadline: a run that left as the wait ran out is counted, not failed.
    if (runs_of_other_generations(r.active, generation) == 0) return flagged;
    if (now >= deadline) return std::unexpected(AppError::config(std::string(kStopFailed)));
    r.left.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, kClockWaitSlice));
    lock.unlock();
  }
}

std::size_t cancel_runs_for_shutdown(std::chrono::milliseconds limit) {
  Registry& r = registry();
  // Steady time, not zorv::clock(): a test's fake clock must not hold up the closing.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(r.mu);
  for (;;) {
    for (auto& [id, run] : r.active) run.flag->store(true);
    if (r.active.empty() || std::chrono::steady_clock::now() >= deadline) return r.active.size();
    r.left.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
}

std::string prepared_run_id(const nlohmann::json& args) {
  if (args.is_object()) {
    const auto it = args.find("__zorv_prepared_run_id");
    if (it != args.end() && it->is_string()) {
      const std::string_view id = text::trim(it->get_ref<const std::string&>());
      if (ids::parses_as_uuid(id)) return std::string(id);
    }
  }
  return ids::uuid_v4();
}

RunRegistryCounts run_registry_counts_for_testing() {
  Registry& r = registry();
  const std::lock_guard lock(r.mu);
  return {r.active.size(), r.early.size()};
}

void run_registry_remove_for_testing(std::string_view run_id) {
  Registry& r = registry();
  ActiveMap::node_type gone;
  {
    const std::lock_guard lock(r.mu);
    if (const auto it = r.active.find(run_id); it != r.active.end()) gone = r.active.extract(it);
  }
  r.left.notify_all();
}

}  // namespace zorv::backends
