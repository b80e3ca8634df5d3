#pragma once
// The organisation's sync outbox as the chat store sees it: one call that hands over one local
// change and answers whether the outbox took it.
//
// The process starts with the sync engine's outbox (sync::try_enqueue): signed in, the change is
// appended with the signed-in user as actor to activity/<organisation>.outbox.jsonl; signed out,
// nothing is queued and the answer is false. Tests install fakes through set_neighbours.
// Replace it only while no other thread uses the chat store (start-up, test set-up).

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace zorv::chat_sync {

// One change to queue; the outbox adds the actor.
struct OutboxChange {
  std::string workspace_id;
  std::string entity_type;
  std::string entity_id;
  std::string op;  // "upsert" or "delete"
  nlohmann::json payload;
  std::string summary;
};

class ChatSyncOutbox {
 public:
  virtual ~ChatSyncOutbox() = default;
  // True when the outbox holds the change; false when it takes nothing now (no sync
  // configuration, signed out). Throws AppError when it fails.
  virtual bool try_enqueue(const OutboxChange& change) = 0;
};

struct ChatSyncNeighbours {
  std::shared_ptr<ChatSyncOutbox> outbox;
};

const ChatSyncNeighbours& neighbours();
// Installs `n`; members left null keep the service in use. Answers the previous set.
ChatSyncNeighbours set_neighbours(ChatSyncNeighbours n);
// The outbox that queues through sync::try_enqueue.
std::shared_ptr<ChatSyncOutbox> sync_outbox();

}  // namespace zorv::chat_sync
