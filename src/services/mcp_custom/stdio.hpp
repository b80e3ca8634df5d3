#pragma once
// The stdio MCP servers: a pool of child processes, one slot per server, each started once per
// pool epoch and configuration and spoken to in JSON-RPC lines on its standard streams. Owns the
// pool and its entries, the session start and initialize handshake, the line framing, the
// exchange under its deadline and the epoch watch, the kill of a child's whole process group
// with its verification, and the reaper, prune and kill-all that end sessions.
//
// Threads: every operation blocks the calling thread (never the event loop for a request); any
// thread may call. Waits on a child's output, a deadline (zorv::clock()), the epoch signal and a
// cancel token are woken together, without polling; fake clocks are noticed within
// kClockWaitSlice or at once after clock_moved().
//
// Lock order: the pool lock, then tries (never waits) of entry locks. A request holds one entry
// lock from before ensure_session until its last exchange; the pool lock is never requested
// while an entry lock is held.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "mcp_client/mcp_custom.hpp"
#include "mcp_client/mcp_tool.hpp"
#include "mcp_client/transport.hpp"
#include "mcp_custom/epoch.hpp"
#include "platform/child_records.hpp"
#include "types/free_json.hpp"

namespace zorv::types {
struct McpServerConfig;
}

namespace zorv::mcp_custom::stdio {

using EnvPairs = std::vector<mcp_client::NameValue>;

inline constexpr std::size_t kPoolSlots = 8;
inline constexpr std::chrono::seconds kExchangeTimeout{30};
inline constexpr std::chrono::seconds kHandshakeTimeout{30};
inline constexpr std::chrono::seconds kKillDeadline{5};
inline constexpr std::chrono::seconds kReaperTick{30};
inline constexpr std::chrono::seconds kIdleLimit{120};
inline constexpr std::chrono::milliseconds kKillAllRetryPause{5};
inline constexpr std::size_t kMaxLineBytes = 8'388'608;
inline constexpr std::size_t kStderrChunk = 4096;
inline constexpr std::size_t kStderrKeptBytes = 2048;
inline constexpr std::size_t kStderrExcerptChars = 300;
inline constexpr std::size_t kToolErrorChars = 300;
// A server's own text in an error (a failed tool's text, an error reply's message, a refused
// handshake): its first kToolErrorChars characters.
inline constexpr text::Limit kServerTextLimit{.max = kToolErrorChars, .ellipsis = false};
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kClientName = "zorv";
inline constexpr std::string_view kClientVersion = "1.0.0";
inline constexpr std::string_view kTransitionKeyPrefix = "__transition_stale_";
inline constexpr std::string_view kInheritedEnvNames[] = {
    "PATH", "HOME", "LANG", "LC_ALL", "TMPDIR", "TEMP", "TMP", "SYSTEMROOT", "COMSPEC", "PATHEXT",
    "USERPROFILE"};

// ---------------------------------------------------------------------------------------------
// Children and their process groups.

// The handle of a started server: leader of its own process group, with the group's record
// (platform/child_records.hpp), which goes once the leader is reaped. Dropping a handle that was
// not reaped sends SIGKILL to the group and to what carries its spawn tag, and reaps the leader,
// so no zombie is left. Move-only.
class ChildGroup {
 public:
  ChildGroup() = default;
  ChildGroup(int pid, process::ChildRecord record);
  ChildGroup(ChildGroup&& other) noexcept;
  ChildGroup& operator=(ChildGroup&& other) noexcept;
  ~ChildGroup();

  int pid() const { return pid_; }
  // Once reaped, the group id may belong to another program: nothing signals it any more.
  bool reaped() const { return reaped_; }
  // Reaps the leader, and any other child of this process in its group, waiting until
  // `deadline`. True once the leader is reaped; false at the deadline; an errno on failure.
  [[nodiscard]] std::expected<bool, int> reap_until(MonoTime deadline);
  // SIGKILL to every process that carries the group's spawn tag (what left the group: a new
  // session, a double fork); waits for none of them to end.
  void kill_tagged() const noexcept { record_.kill_tagged(); }

 private:
  void drop();
  int pid_ = -1;
  bool reaped_ = false;
  Fd exit_fd_;  // readable once the leader has exited
  process::ChildRecord record_;
};

// Sends SIGKILL to the child's group unless its leader was reaped, then to every process that
// carries its spawn tag; a refusal is logged at debug level. Never fails.
void begin_process_tree_kill(ChildGroup& child);
// Reaps the group's leader before `deadline`, then checks that no process of the group is left
// (backends::wait_for_process_tree_exit_until).
[[nodiscard]] std::expected<void, AppError> wait_for_killed_process_tree(MonoTime deadline,
                                                                         ChildGroup& child,
                                                                         std::uint32_t pgid);
// The kill of one session during a request: SIGKILL, then the verified wait, 5 s.
[[nodiscard]] std::expected<void, AppError> terminate_process_tree(ChildGroup& child,
                                                                   std::uint32_t pgid);
// The same with the caller's deadline, for synchronous steps (the single-entry kill, kill-all).
// On the event loop thread it sends the signal and fails at once with McpUnreachable: the loop
// never waits for a process group. The commands that reach it (MCP server save and removal,
// settings saves, account transitions) therefore run off the loop; see app/command_table.cpp.
[[nodiscard]] std::expected<void, AppError> terminate_session_tree_sync(ChildGroup& child,
                                                                        std::uint32_t pgid,
                                                                        MonoTime deadline);

// ---------------------------------------------------------------------------------------------
// Sessions.

// Bytes of the child's standard output that no exchange has consumed yet.
struct StdoutReader {
  Fd fd;
  std::string buffer;
  std::size_t start = 0;  // first unconsumed byte of `buffer`
};

// The first 2048 bytes (or a little more, see spawn_stderr_tail) of a child's standard error,
// filled by a thread of its own that drains the pipe until it closes or the tail is dropped.
class StderrTail {
 public:
  explicit StderrTail(Fd pipe);
  ~StderrTail();  // stops and joins the draining thread
  StderrTail(const StderrTail&) = delete;
  StderrTail& operator=(const StderrTail&) = delete;

  std::string text() const;
  // True once bytes were dropped because the text was full.
  bool cut() const;
  // Waits (real time) until the pipe has closed, for the last words of a child that was just
  // killed; true when it has.
  bool wait_closed(std::chrono::milliseconds limit) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct LiveSession {
  ChildGroup child;
  std::string name;  // the server's display name, for error texts
  Fd stdin_fd;
  StdoutReader stdout_reader;
  std::shared_ptr<StderrTail> stderr_tail;
  std::string command;
  std::vector<std::string> args;
  EnvPairs env;
  McpPoolEpoch epoch = 0;  // 0: never reused
  std::uint64_t next_id = 1;
  std::uint32_t pgid = 0;
  // A request line was left partly written: the next request would be glued to it.
  bool half_written = false;
};

// ---------------------------------------------------------------------------------------------
// The pool.

// One slot of the pool. Its lock is a flag that a request holds from before ensure_session
// until its last exchange; `session` and `last_used` are touched only by the holder.
class PoolEntry {
 public:
  PoolEntry();
  PoolEntry(const PoolEntry&) = delete;
  PoolEntry& operator=(const PoolEntry&) = delete;

  bool try_lock();
  enum class Wait { Locked, EpochMoved, Cancelled };
  // Waits for the lock; an epoch other than `epoch`, or the end of `cancel`, ends the wait.
  Wait lock(McpPoolEpoch epoch, const CancelToken& cancel);
  void unlock();

  std::optional<LiveSession> session;
  MonoTime last_used;

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

// Unlocks an entry when it goes.
class EntryLock {
 public:
  explicit EntryLock(PoolEntry& entry) : entry_(&entry) {}
  ~EntryLock() {
    if (entry_ != nullptr) entry_->unlock();
  }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

 private:
  PoolEntry* entry_;
};

using PoolMap = std::map<std::string, std::shared_ptr<PoolEntry>, std::less<>>;
using PoolSlots = std::vector<std::pair<std::string, std::shared_ptr<PoolEntry>>>;

struct Pool {
  std::mutex mutex;
  PoolMap map;
};
// The process-wide pool, created on first use.
Pool& pool();

// The slot of `key`, created when absent; with 8 or more slots the least recently used idle one
// is killed and removed first (a busy or unkillable one stays).
std::shared_ptr<PoolEntry> slot_for(std::string_view key);
// Under the pool lock: kills the entry's session (5 s) and removes the entry, unless it is busy
// or the kill fails. Errors are dropped.
void kill_entry(std::string_view key, PoolMap& map);
// Puts entries drained by a failed kill-all back; a key taken meanwhile moves the old entry to
// "__transition_stale_<n>_<key>".
void restore_pool_slots(PoolSlots slots);
// Success while `epoch` is current; otherwise the session in `session` is killed (kept
// unchanged when the kill fails, with the kill's error) and the stale-account error answered.
[[nodiscard]] std::expected<void, AppError> require_current_epoch(
    McpPoolEpoch epoch, std::optional<LiveSession>& session);

// ---------------------------------------------------------------------------------------------
// Framing and exchange.

// What ends a wait inside exchange_in besides the child: a deadline and a stop. `wake_fd`
// becomes readable when `stopped()` may have turned true.
struct ExchangeWait {
  std::optional<MonoTime> deadline;
  int wake_fd = -1;
  std::function<bool()> stopped;
  enum class Interrupted { No, Deadline, Stopped } interrupted = Interrupted::No;
};

// Writes one request line (compact JSON with sorted keys, id = the session's next_id) and reads
// lines until the reply with that id; a line that is no JSON is dropped. Fails with the framing
// errors (McpUnreachable: closed stdin, read failed, exited without answering; McpProtocol:
// non-UTF-8, oversized, a line nested past the JSON reader's limit, whatever its id). When the
// wait ends first, `wait.interrupted` says why (the error then means nothing), and a request
// left partly written marks the session half_written.
[[nodiscard]] std::expected<nlohmann::json, AppError> exchange_in(LiveSession& session,
                                                                  std::string_view method,
                                                                  const nlohmann::json& params,
                                                                  ExchangeWait& wait);

// One request on the locked entry's session, 30 s, raced against the epoch and `cancel`.
// Every failure but an error reply ends the session.
[[nodiscard]] std::expected<nlohmann::json, AppError> run_exchange(
    PoolEntry& entry, std::string_view method, const nlohmann::json& params, McpPoolEpoch epoch,
    const CancelToken& cancel = CancelToken::never());
// The reply's result (null when absent), or McpProtocol "stdio server {shown}: {message}".
[[nodiscard]] std::expected<nlohmann::json, AppError> rpc_result(
    const nlohmann::json& reply, const std::optional<LiveSession>& slot);

// ---------------------------------------------------------------------------------------------
// Session start.

// Reuses the slot's session when command, args, env and epoch match; otherwise kills it and
// starts and initialises a new child. True when a new child was started. `name` is the server's
// display name, which error texts show with the command (mcp_client::shown_stdio_server).
[[nodiscard]] std::expected<bool, AppError> ensure_session(
    PoolEntry& entry, std::string_view name, std::string_view command,
    const std::vector<std::string>& args, const EnvPairs& env, McpPoolEpoch epoch,
    const CancelToken& cancel = CancelToken::never());
[[nodiscard]] std::expected<LiveSession, AppError> spawn_session(
    std::string_view name, std::string_view command, const std::vector<std::string>& args,
    const EnvPairs& env, McpPoolEpoch epoch, const CancelToken& cancel = CancelToken::never());
std::shared_ptr<StderrTail> spawn_stderr_tail(Fd pipe);
// The error with " — stderr: <excerpt>" for McpUnreachable and McpProtocol.
AppError attach_stderr(AppError error, const LiveSession& session);
// Declared values blanked with "…", longer first; when `cut`, also a tail end that begins one.
std::string scrub_declared_env_values(std::string_view text, const EnvPairs& env, bool cut = false);
// The child's environment: the inherited names this process has, then the declared pairs.
std::vector<std::string> child_environment(const EnvPairs& env);

// ---------------------------------------------------------------------------------------------
// Entry points of the stdio route.

// `server_id` names the slot, `server_name` is the display name for error texts.
[[nodiscard]] std::expected<std::vector<mcp_client::McpTool>, AppError> list_tools_at(
    std::string_view server_id, std::string_view server_name, std::string_view command,
    const std::vector<std::string>& args, const EnvPairs& env, McpPoolEpoch epoch,
    const CancelToken& cancel = CancelToken::never());
[[nodiscard]] std::expected<mcp_client::CallToolAnswer, AppError> call_tool_at(
    std::string_view server_id, std::string_view server_name, std::string_view command,
    const std::vector<std::string>& args, const EnvPairs& env, McpPoolEpoch epoch,
    std::string_view tool, const types::FreeJson& arguments,
    const CancelToken& cancel = CancelToken::never());

// ---------------------------------------------------------------------------------------------
// Reaping, pruning, kill-all.

// Starts the idle reaper once per process (a joinable thread, every 30 s, stopped by
// shutdown_pool).
void ensure_reaper();
// Kills the sessions idle for strictly more than `limit` and removes their entries.
void reap_idle(std::chrono::nanoseconds limit);
void prune_sessions(const std::function<bool(std::string_view key)>& selected);
// Ends every slot that is not an enabled stdio server of `servers`.
void prune_stdio_sessions(const std::vector<types::McpServerConfig>& servers);
// Application shutdown: stops the reaper and kills every pooled group.
void shutdown_pool();

}  // namespace zorv::mcp_custom::stdio

namespace zorv::mcp_custom {

[[nodiscard]] std::expected<void, AppError> kill_all_for_config_change();
[[nodiscard]] std::expected<void, AppError> kill_all_for_account_transition();

}  // namespace zorv::mcp_custom
