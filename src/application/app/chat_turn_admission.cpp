/*
 * Decides whether a chat turn may start, and lets a turn be stopped by its request id. Admission
 * opens the account write first and compares the request with the stored state under it, so a
 * mismatch ends in a released write and a 403. Cancellation runs through one locked registry: a
 * cancel finds the turn's flag in the active map, or leaves its id in the pending set for
 * registration to pick up. The guard that registration returns removes the active entry when the
 * turn ends.
 */
#include "app/chat_turn_admission.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/chat_request.hpp"
#include "chat_sync/contexts.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

bool same_org_for_turn(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

struct ChatCancelRegistry {
  std::mutex mu;
  ChatCancellationState state{account_boundary::generation(), {}, {}, {}};
};

ChatCancelRegistry& chat_cancel_registry() {
  static ChatCancelRegistry registry;
  return registry;
}

// Called with the registry lock held: the account-boundary lock is taken inside it.
void reset_pending_on_new_generation(ChatCancellationState& state) {
  // Remembered cancellations belong to the generation they arrived in and are dropped once it
  // moves. Active flags stay, since their turns still hold them and their guards remove them.
  const std::uint64_t now = account_boundary::generation();
  if (now == state.generation) return;
  state.generation = now;
  state.pending.clear();
  state.pending_order.clear();
}

}  // namespace

std::expected<account_boundary::AccountWrite, AppError> begin_chat_turn(
    const chat::ChatRequest& request) {
  // A request without a generation is held to the current one, so only the checks below can refuse
  // it for a change made earlier.
  const std::uint64_t expected =
      request.account_generation.value_or(account_boundary::generation());
  auto write = account_boundary::begin_write(expected);
  if (!write) return write;
  // Releases the write before the error is built, so that a refused turn does not hold it while
  // the caller deals with the answer.
  auto refuse = [&](std::string_view text) -> std::expected<account_boundary::AccountWrite, AppError> {
    write->release();
    return std::unexpected(AppError::client(403, std::string(text)));
  };
  const std::filesystem::path root = fsutil::data_root();
  if (!same_org_for_turn(workspace::active_org_in(root), request.org_id))
    return refuse(kChatWorkspaceChanged);
  if (request.account_user_id) {
    const std::string_view user = text::trim(*request.account_user_id);
    if (!user.empty()) {
      // A machine with no recorded owner refuses a request that names a user; a blank user id
      // skips the check altogether.
      const std::optional<std::string> owner = identity::local_account_owner_in(root);
      if (!owner || *owner != user) return refuse(kChatAccountChanged);
    }
  }
  if (request.workspace_id == chat_sync::kHomeContext) return write;
  if (!same_org_for_turn(chat_sync::resolve_context_org(request.workspace_id), request.org_id))
    return refuse(kChatContextElsewhere);
  return write;
}

CancelGuard::CancelGuard(CancelGuard&& other) noexcept
    : request_id_(std::move(other.request_id_)), flag_(std::move(other.flag_)) {
  other.flag_.reset();
}

CancelGuard& CancelGuard::operator=(CancelGuard&& other) noexcept {
  if (this != &other) {
    release();
    request_id_ = std::move(other.request_id_);
    flag_ = std::move(other.flag_);
    other.flag_.reset();
  }
  return *this;
}

// Safe to call repeatedly: the first call clears the flag, and a moved-from guard has none, so
// both return at once.
void CancelGuard::release() noexcept {
  if (!flag_) return;
  auto& registry = chat_cancel_registry();
  std::lock_guard lock(registry.mu);
  // Compares the flag pointers, not just the ids. If turn A and then turn B register as "r1", B's
  // flag replaces A's; when A ends it finds B's flag and leaves the entry, so B can still be
  // cancelled.
  if (auto it = registry.state.active.find(request_id_);
      it != registry.state.active.end() && it->second == flag_)
    registry.state.active.erase(it);
  flag_.reset();
}

CancelGuard register_chat_cancel(std::string request_id, ChatCancelFlag flag) {
  if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
  auto& registry = chat_cancel_registry();
  {
    std::lock_guard lock(registry.mu);
    ChatCancellationState& state = registry.state;
    reset_pending_on_new_generation(state);
    // Taking the pending id and adding the active entry happen under one lock, so a cancel cannot
    // slip in between and be lost. The id leaves both the set and the queue, which must hold the
    // same ids.
    if (auto it = state.pending.find(request_id); it != state.pending.end()) {
      state.pending.erase(it);
      std::erase(state.pending_order, request_id);
      flag->store(true);
    }
    state.active.insert_or_assign(request_id, flag);
  }
  return CancelGuard(std::move(request_id), std::move(flag));
}

bool cancel_chat_cmd(std::string_view request_id) {
  const std::string_view id = text::trim(request_id);
  if (id.empty() || id.size() > kMaxCancelRequestIdBytes) return false;
  auto& registry = chat_cancel_registry();
  std::lock_guard lock(registry.mu);
  ChatCancellationState& state = registry.state;
  reset_pending_on_new_generation(state);
  if (auto it = state.active.find(id); it != state.active.end()) {
    it->second->store(true);
    return true;
  }
  // A repeated cancel of the same id is queued only once. With 256 ids waiting, a new one makes
  // 257 and the loop drops the oldest, from the queue's front.
  if (state.pending.emplace(id).second) state.pending_order.emplace_back(id);
  while (state.pending.size() > kMaxPendingCancels && !state.pending_order.empty()) {
    state.pending.erase(state.pending_order.front());
    state.pending_order.pop_front();
  }
  return true;
}

ChatCancellationState chat_cancellation_snapshot_for_testing() {
  auto& registry = chat_cancel_registry();
  std::lock_guard lock(registry.mu);
  return registry.state;
}

void reset_chat_cancellation_for_testing() {
  auto& registry = chat_cancel_registry();
  std::lock_guard lock(registry.mu);
  registry.state = ChatCancellationState{account_boundary::generation(), {}, {}, {}};
}

}  // namespace zorv::app
