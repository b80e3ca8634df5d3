#pragma once
// Admission and cancellation of chat turns. begin_chat_turn re-checks, under an account write,
// that the account generation, the account owner and the organisation the front end saw are
// still in force and that the conversation belongs to that organisation. The cancellation
// registry maps request ids to the running turns' flags; cancel_chat_cmd sets a flag by id and
// remembers a cancellation that arrives before its turn registers (at most 256 such ids, dropped
// when the account generation moves). The running turns themselves are registered with
// orchestrator/running_turns, through which account transitions stop them.
//
// Threads: everything here may be called from any thread. The registry holds one process-wide
// lock for the whole of each operation and reads the account generation under it, so the lock
// order is the registry lock, then the account-boundary lock; nothing takes the registry lock
// while holding the account-boundary lock. A turn reads its flag without any lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "store/account_boundary.hpp"

namespace zorv::chat {
struct ChatRequest;
}

namespace zorv::app {

inline constexpr std::string_view kChatWorkspaceChanged =
    "The chat workspace changed before this turn could start.";
inline constexpr std::string_view kChatAccountChanged =
    "The chat account changed before this turn could start.";
inline constexpr std::string_view kChatContextElsewhere =
    "That conversation does not belong to the active workspace.";

inline constexpr std::size_t kMaxCancelRequestIdBytes = 512;
inline constexpr std::size_t kMaxPendingCancels = 256;

// Opens the account write for the request's account_generation (the current one when absent),
// then checks the active organisation against org_id, the local account owner against the
// trimmed account_user_id (when not blank) and, except for "home", the organisation of the
// chat context. Refusals: the account boundary's Config error unchanged; Client 403 with one of
// the three texts above. Every refusal after the write opened releases it first; on success the
// caller owns the write.
[[nodiscard]] std::expected<account_boundary::AccountWrite, AppError> begin_chat_turn(
    const chat::ChatRequest& request);

// The cancellation flag of one turn, shared by the registry, its guard and the turn. Only ever
// set to true.
using ChatCancelFlag = std::shared_ptr<std::atomic<bool>>;

// The process-wide registry (one instance, created on first use with the current generation).
struct ChatCancellationState {
  std::uint64_t generation = 0;
  std::map<std::string, ChatCancelFlag, std::less<>> active;
  std::set<std::string, std::less<>> pending;
  std::deque<std::string> pending_order;
};

// Owned by the chat turn for its whole run: unregisters the turn when released or destroyed,
// but only while the registry still holds this guard's own flag under its id (a later turn
// registered under the same id stays). Move-only.
class CancelGuard {
 public:
  CancelGuard(std::string request_id, ChatCancelFlag flag)
      : request_id_(std::move(request_id)), flag_(std::move(flag)) {}
  CancelGuard(CancelGuard&& other) noexcept;
  CancelGuard& operator=(CancelGuard&& other) noexcept;
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard() { release(); }

  const std::string& request_id() const noexcept { return request_id_; }
  const ChatCancelFlag& flag() const noexcept { return flag_; }
  void release() noexcept;

 private:
  std::string request_id_;
  ChatCancelFlag flag_;
};

// Registers `flag` under `request_id` exactly as given (never trimmed). A cancellation that
// arrived earlier under that id sets the flag before this returns. Cannot fail.
CancelGuard register_chat_cancel(std::string request_id, ChatCancelFlag flag);

// The front-end command: false for an id that is blank or longer than 512 bytes after trimming
// (the registry is not touched); otherwise true, having flagged the running turn or remembered
// the cancellation for a turn still to register.
bool cancel_chat_cmd(std::string_view request_id);

// Test support: a copy of the registry, and an empty registry at the current generation.
ChatCancellationState chat_cancellation_snapshot_for_testing();
void reset_chat_cancellation_for_testing();

}  // namespace zorv::app
