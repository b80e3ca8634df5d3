/*
 * Connects the chat journals to the sync outbox through one replaceable object held for the whole
 * process. A flush asks for the current neighbours and enqueues through their outbox, and a mutex
 * guards the lookup and the swap.
 */
#include "chat_sync/outbox.hpp"

#include <mutex>

#include "core/error.hpp"
#include "sync/outbox.hpp"

namespace zorv::chat_sync {

namespace {

// Keeps two outcomes apart: an error is thrown, while false is passed on as "nothing was taken".
class SyncChatOutbox final : public ChatSyncOutbox {
 public:
  bool try_enqueue(const OutboxChange& change) override {
    auto queued = sync::try_enqueue(change.workspace_id, change.entity_type, change.entity_id,
                                    change.op, change.payload, change.summary);
    if (!queued) throw std::move(queued.error());
    return *queued;
  }
};

std::mutex& chat_neighbours_mutex() {
  static std::mutex m;
  return m;
}

// Built on first use, so it does not depend on the order in which other static objects start.
ChatSyncNeighbours& current_chat_neighbours() {
  static ChatSyncNeighbours n{sync_outbox()};
  return n;
}

}  // namespace

std::shared_ptr<ChatSyncOutbox> sync_outbox() { return std::make_shared<SyncChatOutbox>(); }

const ChatSyncNeighbours& neighbours() {
  std::lock_guard lock(chat_neighbours_mutex());
  return current_chat_neighbours();
}

// Returns a copy of the former set, which the caller can pass back to restore it. A null outbox
// leaves the current one in place.
ChatSyncNeighbours set_neighbours(ChatSyncNeighbours n) {
  std::lock_guard lock(chat_neighbours_mutex());
  ChatSyncNeighbours& cur = current_chat_neighbours();
  ChatSyncNeighbours previous = cur;
  if (n.outbox) cur.outbox = std::move(n.outbox);
  return previous;
}

}  // namespace zorv::chat_sync
