// The stdio session pool: slots and their locks, the epoch checks under a slot, the list and call
// routes, and the reaper, prune and kill-all that end pooled children.
#include "mcp_custom/stdio.hpp"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/clock_wait.hpp"
#include "core/text.hpp"
#include "mcp_custom/internal/stdio_wait.hpp"
#include "mcp_custom/transport_resolution.hpp"
#include "types/mcp_config.hpp"

namespace zorv::mcp_custom::stdio {

using internal::protocol;
using internal::unreachable;

namespace {

using json = nlohmann::json;


// Removes `key` only while it still names `entry` (a replacement is left alone).
void erase_same(PoolMap& map, std::string_view key, const std::shared_ptr<PoolEntry>& entry) {
  if (auto it = map.find(key); it != map.end() && it->second == entry) map.erase(it);
}

// The reaper: one joinable thread that wakes every kReaperTick of clock time.
class Reaper {
 public:
  ~Reaper() { stop(); }

  // Does nothing when the thread already runs, and nothing once stop() has been called: stopped_
  // is not cleared again, so the reaper cannot come back after a shutdown.
  void start() {
    const std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopped_) return;
    // Kept so that stop() can tell the process that started the thread from a forked child holding
    // a copy of the handle.
    owner_ = ::getpid();
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    {
      // The flag is set under the mutex that run() holds while testing it, so the wake-up cannot
      // fall between that test and the wait. The block ends before the join, because run() needs
      // the mutex to see the flag.
      const std::lock_guard lock(mutex_);
      stopped_ = true;
      wake_.notify_all();
    }
    if (!thread_.joinable()) return;
    // A forked child copies the handle but not the thread: its id may name another thread of
    // the child by now, so it is neither joined nor detached, only kept from being destroyed.
    if (owner_ != ::getpid()) {
      (void)new std::thread(std::move(thread_));
      return;
    }
    // A thread that joined itself would deadlock, so a stop() reached from the reaper's own thread
    // only sets the flag.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void run() {
    // No ClockWaitScope: this thread may end during static destruction, after the scopes'
    // registry. A moved fake clock is noticed within one slice. The clock is read anew each
    // time: tests replace it.
    for (;;) {
      const auto due = zorv::clock().now_mono() + kReaperTick;
      {
        std::unique_lock lock(mutex_);
        // The loop tests the clock again after each wake-up, so a spurious wake-up or an elapsed
        // slice does not start a reaping round early.
        for (auto now = zorv::clock().now_mono(); !stopped_ && now < due;
             now = zorv::clock().now_mono()) {
          // Rounded up: with 0.4 ms left the wait is 1 ms. Rounding down would give 0 ms and spin
          // until the tick is due.
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
          wake_.wait_for(lock, std::min<std::chrono::milliseconds>(left, kClockWaitSlice));
        }
        if (stopped_) return;
      }
      // Runs without mutex_, so stop() can set its flag during a round. Its join then waits until
      // that round is over.
      reap_idle(kIdleLimit);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  pid_t owner_ = 0;
  std::thread thread_;
};

// The pool before the reaper, so that the reaper stops first when the process ends.
struct PoolState {
  Pool pool;
  Reaper reaper;
};

PoolState& state() {
  // The clock first, so that it outlives the reaper when the process ends.
  [[maybe_unused]] static auto& clock = zorv::clock();
  static PoolState s;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entries.

PoolEntry::PoolEntry() : last_used(zorv::clock().now_mono()) {}

// The slot lock is the flag held_, not a mutex kept locked: a waiter in lock() can then give up on
// a cancel or an epoch change. mutex_ is held only for the moment of reading or changing the flag.
bool PoolEntry::try_lock() {
  const std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

PoolEntry::Wait PoolEntry::lock(McpPoolEpoch epoch, const CancelToken& cancel) {
  // The fast path looks at neither epoch nor cancel, so Locked does not prove that the epoch is
  // current. with_locked_entry checks it again once it holds the slot.
  if (try_lock()) return Wait::Locked;
  // Registered before mutex_ is taken: an advance runs the wake-ups under the signal's own lock.
  const auto wake = [this] {
    const std::lock_guard lock(mutex_);
    released_.notify_all();
  };
  const EpochSubscription subscription = epoch_signal().subscribe(wake);
  const CancelRegistration registration = cancel.on_cancel(wake);
  // Declared after the two registrations, so it is released before they are undone on return. A
  // wake-up that is running at that moment can still take mutex_ and finish.
  std::unique_lock lock(mutex_);
  for (;;) {
    // Epoch and cancel come before held_, so a waiter whose account has changed does not take the
    // slot even if it has just become free.
    if (!epoch_is_current(epoch)) return Wait::EpochMoved;
    if (cancel.is_cancelled()) return Wait::Cancelled;
    if (!held_) {
      held_ = true;
      return Wait::Locked;
    }
    // The slice lets a cancel deadline be noticed.
    released_.wait_for(lock, kClockWaitSlice);
  }
}

// Wakes every waiter, as one of them may leave because of a cancel or a moved epoch. Those that
// stay test held_ again, and one gets the slot.
void PoolEntry::unlock() {
  const std::lock_guard lock(mutex_);
  held_ = false;
  released_.notify_all();
}

Pool& pool() { return state().pool; }

// Finds or makes the slot of a key. The pool mutex is held throughout and slots are only tried,
// not waited for, so a long request on one server cannot block the lookup of another.
std::shared_ptr<PoolEntry> slot_for(std::string_view key) {
  auto& p = pool();
  const std::lock_guard lock(p.mutex);
  if (auto it = p.map.find(key); it != p.map.end()) return it->second;
  // A full pool gives up its least recently used free slot. If every slot is busy, or the kill is
  // not confirmed, nothing is removed and the new slot is still added, so kPoolSlots is a target
  // and not a hard limit.
  if (p.map.size() >= kPoolSlots) {
    std::optional<std::string> oldest_key;
    MonoTime oldest{};
    for (auto& [k, entry] : p.map) {
      if (!entry->try_lock()) continue;
      const auto used = entry->last_used;
      entry->unlock();
      // With free slots last used at 5 s, 3 s and 9 s, the one at 3 s is chosen. On a tie the
      // first one met stays.
      if (!oldest_key || used < oldest) {
        // A copy of the key, because kill_entry erases the map node that holds the original.
        oldest_key = k;
        oldest = used;
      }
    }
    if (oldest_key) kill_entry(*oldest_key, p.map);
  }
  auto entry = std::make_shared<PoolEntry>();
  p.map.emplace(std::string(key), entry);
  return entry;
}

// The caller must hold the mutex of the map. A busy slot is left as it is, and a slot whose
// process tree is not confirmed dead keeps both its session and its place in the map, so that a
// later call can try again.
void kill_entry(std::string_view key, PoolMap& map) {
  const auto it = map.find(key);
  if (it == map.end()) return;
  // This copy of the pointer keeps the slot alive through the erase at the end.
  const auto entry = it->second;
  if (!entry->try_lock()) return;
  if (entry->session) {
    auto& s = *entry->session;
    if (!terminate_session_tree_sync(s.child, s.pgid, zorv::clock().now_mono() + kKillDeadline)) {
      entry->unlock();
      return;
    }
    entry->session.reset();
  }
  entry->unlock();
  erase_same(map, key, entry);
}

// Puts drained slots back after a failed kill-all, so that children which may still run stay known
// to the pool. A new slot may have taken the key meanwhile; it keeps the key, and the old one goes
// under a transition key.
void restore_pool_slots(PoolSlots slots) {
  auto& p = pool();
  const std::lock_guard lock(p.mutex);
  for (auto& [key, entry] : slots) {
    const auto it = p.map.find(key);
    if (it == p.map.end() || it->second == entry) {
      p.map[key] = entry;
      continue;
    }
    // For key "a" the names tried end in "0_a", then "1_a", and so on until one is free. The old
    // slot is then out of the way of lookups for "a", while the reaper, the prune and the next
    // kill-all still meet it.
    for (std::uint64_t n = 0;; ++n) {
      std::string stale =
          std::string(kTransitionKeyPrefix) + std::to_string(n) + "_" + key;
      if (!p.map.contains(stale)) {
        p.map.emplace(std::move(stale), entry);
        break;
      }
    }
  }
}

// Must be called with the slot held. Under a moved epoch the session is ended and the
// stale-account error returned, so a child started for the former account serves no further
// request.
std::expected<void, AppError> require_current_epoch(McpPoolEpoch epoch,
                                                    std::optional<LiveSession>& session) {
  if (epoch_is_current(epoch)) return {};
  if (!session) return std::unexpected(stale_account_error());
  // Taken out of the slot before the kill. If the kill fails it goes back in, since dropping the
  // handle would run ChildGroup's destructor, which waits for the child without a deadline.
  auto taken = std::move(*session);
  session.reset();
  if (auto killed = terminate_process_tree(taken.child, taken.pgid); !killed) {
    session = std::move(taken);
    return std::unexpected(std::move(killed.error()));
  }
  return std::unexpected(stale_account_error());
}

// ---------------------------------------------------------------------------------------------
// The list and call routes.

namespace {

// `server` is the server as a cancelled wait names it.
template <class Body>
auto with_locked_entry(std::string_view server_id, std::string_view server, McpPoolEpoch epoch,
                       const CancelToken& cancel, Body&& body)
    -> decltype(body(std::declval<PoolEntry&>())) {
  ensure_reaper();
  // The shared pointer keeps the slot alive for this request even if it is drained from the map in
  // the meantime.
  const auto entry = slot_for(server_id);
  switch (entry->lock(epoch, cancel)) {
    case PoolEntry::Wait::EpochMoved:
      return std::unexpected(stale_account_error());
    case PoolEntry::Wait::Cancelled:
      return std::unexpected(unreachable("stdio MCP request for " + std::string(server) + " " +
                                         cancel_reason_text(cancel.reason())));
    case PoolEntry::Wait::Locked:
      break;
  }
  // lock() has already set held_. This guard gives the slot back on every return below, including
  // those inside the body.
  const EntryLock held(*entry);
  if (auto current = require_current_epoch(epoch, entry->session); !current)
    return std::unexpected(std::move(current.error()));
  return body(*entry);
}

std::expected<std::vector<mcp_client::McpTool>, AppError> list_on(PoolEntry& entry,
                                                                   McpPoolEpoch epoch,
                                                                   const CancelToken& cancel) {
  auto reply = run_exchange(entry, "tools/list", json::object(), epoch, cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto result = rpc_result(*reply, entry.session);
  if (!result) return std::unexpected(std::move(result.error()));
  // The epoch may have moved while the server was answering. A list obtained for the former
  // account must not reach the caller.
  if (auto current = require_current_epoch(epoch, entry.session); !current)
    return std::unexpected(std::move(current.error()));
  return parse_tools_from(*result);
}

}  // namespace

std::expected<std::vector<mcp_client::McpTool>, AppError> list_tools_at(
    std::string_view server_id, std::string_view server_name, std::string_view command,
    const std::vector<std::string>& args, const EnvPairs& env, McpPoolEpoch epoch,
    const CancelToken& cancel) {
  const std::string server = mcp_client::shown_stdio_server(server_name, command);
  return with_locked_entry(server_id, server, epoch, cancel, [&](PoolEntry& entry)
                               -> std::expected<std::vector<mcp_client::McpTool>, AppError> {
    if (auto started = ensure_session(entry, server_name, command, args, env, epoch, cancel);
        !started)
      return std::unexpected(std::move(started.error()));
    return list_on(entry, epoch, cancel);
  });
}

std::expected<mcp_client::CallToolAnswer, AppError> call_tool_at(
    std::string_view server_id, std::string_view server_name, std::string_view command,
    const std::vector<std::string>& args, const EnvPairs& env, McpPoolEpoch epoch,
    std::string_view tool, const types::FreeJson& arguments, const CancelToken& cancel) {
  const std::string server = mcp_client::shown_stdio_server(server_name, command);
  return with_locked_entry(server_id, server, epoch, cancel, [&](PoolEntry& entry)
                               -> std::expected<mcp_client::CallToolAnswer, AppError> {
    auto started = ensure_session(entry, server_name, command, args, env, epoch, cancel);
    if (!started) return std::unexpected(std::move(started.error()));
    // True means the child has just been started, for the first time or as a replacement. The tool
    // is then not called: the caller gets the fresh tool list in a restart notice and has to
    // decide again.
    if (*started) {
      auto tools = list_on(entry, epoch, cancel);
      if (!tools) return std::unexpected(std::move(tools.error()));
      return mcp_client::McpRestartNotice{std::move(*tools)};
    }
    const json params = {{"arguments", arguments.value()}, {"name", tool}};
    auto reply = run_exchange(entry, "tools/call", params, epoch, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto result = rpc_result(*reply, entry.session);
    if (!result) return std::unexpected(std::move(result.error()));
    // As in list_on, a result that arrives after an epoch change is thrown away and the session
    // ended.
    if (auto current = require_current_epoch(epoch, entry.session); !current)
      return std::unexpected(std::move(current.error()));
    if (result->is_object()) {
      // Only the JSON boolean true marks a failed call; a string "true" or the number 1 does not.
      if (const auto it = result->find("isError"); it != result->end() && *it == true) {
        // A missing path gives null instead of an exception, so an error without text gets the
        // fixed message. The value() call needs an object, which the test above ensures.
        const auto text = result->value(json::json_pointer("/content/0/text"), json());
        const std::string message = text.is_string() ? text.get<std::string>() : "tool call failed";
        return std::unexpected(protocol(text::outside_error_text(message, kServerTextLimit)));
      }
    }
    return types::FreeJson(std::move(*result));
  });
}

// ---------------------------------------------------------------------------------------------
// Reaping, pruning, kill-all.

void ensure_reaper() {
  // Runs once per process, on the first list or call, so a process that does not use the pool has
  // no reaper thread.
  static std::once_flag once;
  std::call_once(once, [] { state().reaper.start(); });
}

// Works in two passes: the first picks idle slots under the pool mutex, the second kills them
// without it. A child that is slow to die therefore does not hold up requests to other servers.
void reap_idle(std::chrono::nanoseconds limit) {
  auto& p = pool();
  PoolSlots candidates;
  {
    const std::lock_guard lock(p.mutex);
    const auto now = zorv::clock().now_mono();
    for (auto& [key, entry] : p.map) {
      if (!entry->try_lock()) continue;
      // Strictly more than the limit: a session idle for exactly the limit stays. Slots without a
      // session are not collected.
      if (entry->session && now - entry->last_used > limit) candidates.emplace_back(key, entry);
      entry->unlock();
    }
  }
  for (auto& [key, entry] : candidates) {
    // The slot was free during the first pass, but a request may have taken it since; it is then
    // left alone.
    if (!entry->try_lock()) continue;
    if (entry->session) {
      auto& s = *entry->session;
      const auto deadline = zorv::clock().now_mono() + kKillDeadline;
      begin_process_tree_kill(s.child);
      if (!wait_for_killed_process_tree(deadline, s.child, s.pgid)) {
        entry->unlock();
        continue;
      }
      entry->session.reset();
    }
    entry->unlock();
    // Taken only after the slot is released. The key may name another slot by now, which
    // erase_same leaves in place.
    const std::lock_guard lock(p.mutex);
    erase_same(p.map, key, entry);
  }
}

void prune_sessions(const std::function<bool(std::string_view key)>& selected) {
  auto& p = pool();
  const std::lock_guard lock(p.mutex);
  // Keys are copied first because kill_entry erases from the map, which would invalidate the
  // iterator of the loop below. The predicate runs under the pool mutex and must not call back
  // into the pool.
  std::vector<std::string> keys;
  for (const auto& [key, entry] : p.map)
    if (selected(key)) keys.push_back(key);
  for (const auto& key : keys) kill_entry(key, p.map);
}

void prune_stdio_sessions(const std::vector<types::McpServerConfig>& servers) {
  prune_sessions([&](std::string_view key) {
    // Selects a key unless an enabled server with a stdio transport has it as its id. An empty
    // server list selects every session, and slots under a transition key are normally selected
    // too.
    return std::none_of(servers.begin(), servers.end(), [&](const types::McpServerConfig& s) {
      return s.id == key && s.enabled && s.transport && s.transport->stdio() != nullptr;
    });
  });
}

void shutdown_pool() {
  // Comes first, so that no reaping round runs beside the shutdown and ensure_reaper cannot start
  // a new one.
  state().reaper.stop();
  PoolSlots drained;
  {
    auto& p = pool();
    const std::lock_guard lock(p.mutex);
    for (auto& [key, entry] : p.map) drained.emplace_back(key, entry);
    p.map.clear();
  }
  // One deadline for all slots together, so the shutdown does not grow by a full kKillDeadline for
  // each child.
  const auto deadline = zorv::clock().now_mono() + kKillDeadline;
  for (auto& [key, entry] : drained) {
    // A busy slot is skipped. Its request still shares ownership, and the child ends through
    // ChildGroup's destructor when the last owner lets go.
    if (!entry->try_lock()) continue;
    if (entry->session) {
      auto& s = *entry->session;
      if (terminate_session_tree_sync(s.child, s.pgid, deadline)) entry->session.reset();
    }
    entry->unlock();
  }
}

}  // namespace zorv::mcp_custom::stdio

namespace zorv::mcp_custom {

namespace stdio {

std::expected<void, AppError> invalidate_and_kill_all(std::string_view label) {
  // The epoch moves before the map is drained: requests waiting for a slot give up, and a session
  // that is just being started is ended by its own epoch check and not put into the pool.
  epoch_signal().advance();
  PoolSlots drained;
  {
    auto& p = pool();
    const std::lock_guard lock(p.mutex);
    for (auto& [key, entry] : p.map) drained.emplace_back(key, entry);
    p.map.clear();
  }
  // One flag per drained slot, cleared when its child is confirmed dead or it had none, so later
  // rounds try only what is left.
  std::vector<bool> pending(drained.size(), true);
  auto& clk = zorv::clock();
  const auto deadline = clk.now_mono() + kKillDeadline;
  for (;;) {
    for (std::size_t i = 0; i < drained.size(); ++i) {
      if (!pending[i]) continue;
      auto& entry = *drained[i].second;
      // A request still holds this slot. It is tried again in the next round, until the deadline
      // shared by all rounds.
      if (!entry.try_lock()) continue;
      if (entry.session) {
        auto& s = *entry.session;
        if (auto killed = terminate_session_tree_sync(s.child, s.pgid, deadline); !killed) {
          entry.unlock();
          // The slot is released before this, because the move empties the list that owns it. All
          // drained slots go back, including those already emptied of their session.
          restore_pool_slots(std::move(drained));
          return std::unexpected(std::move(killed.error()));
        }
        entry.session.reset();
      }
      pending[i] = false;
      entry.unlock();
    }
    const auto left = static_cast<std::size_t>(std::count(pending.begin(), pending.end(), true));
    // Tested before the deadline, so a round that finishes the last child late still counts as
    // success.
    if (left == 0) return {};
    if (clk.now_mono() >= deadline) {
      restore_pool_slots(std::move(drained));
      return std::unexpected(AppError::config(
          std::string(label) + " stopped before credential mutation: " + std::to_string(left) +
          " pooled MCP process tree(s) did not terminate within " +
          std::to_string(kKillDeadline.count()) + "s"));
    }
    clk.sleep_for(kKillAllRetryPause);
  }
}

}  // namespace stdio

// The label only opens the timeout message: "MCP configuration change stopped before credential
// mutation: 2 pooled MCP process tree(s) did not terminate within" and the seconds.
std::expected<void, AppError> kill_all_for_config_change() {
  return stdio::invalidate_and_kill_all("MCP configuration change");
}

std::expected<void, AppError> kill_all_for_account_transition() {
  return stdio::invalidate_and_kill_all("account transition");
}

}  // namespace zorv::mcp_custom
