#pragma once
// The organisation's sync outbox as the chat store sees it: one call that hands over one local
// change and answers whether the outbox took it.
//
// The process starts with a recording implementation that appends the change, with the signed-in
// user as actor, to activity/<organisation>.outbox.jsonl (kept under 20 MiB per file) and
// answers true. The sync engine replaces it through set_neighbours; tests install fakes the same
// way. Replace it only while no other thread uses the chat store (start-up, test set-up).

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace zorv::chat_sync {

// One queued change; the outbox adds the actor.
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
std::shared_ptr<ChatSyncOutbox> recording_outbox();

}  // namespace zorv::chat_sync
