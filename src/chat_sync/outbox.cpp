/*
 * Supplies the outbox that the process starts with and the one shared slot that holds the outbox
 * in use. Recording a change first raises the local mutation revision, then appends one JSON line
 * to the workspace's file; a failure on the way is thrown.
 */
#include "chat_sync/outbox.hpp"

#include <cstdint>
#include <mutex>
#include <filesystem>
#include <system_error>

#include "core/error.hpp"
#include "json/json.hpp"
#include "registry/neighbours.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"

namespace zorv::chat_sync {

namespace {

constexpr std::uint64_t kChatOutboxCap = 20ull * 1024 * 1024;

class RecordingChatOutbox final : public ChatSyncOutbox {
 public:
  bool try_enqueue(const OutboxChange& change) override {
    // The id becomes part of a file name below, so it is checked before anything changes.
    if (auto ok = fsutil::safe_segment(change.workspace_id); !ok) throw std::move(ok.error());
    {
      // A local change that a running pull must not overwrite.
      const auto stamps = registry::neighbours().stamps;
      // Held for the increment only; the file work runs without it. The revision stays raised even
      // if the append then fails.
      auto lock = stamps->lock_store();
      registry::local_mutation_revision().fetch_add(1);
    }
    const identity::User actor = identity::current_user();
    // Keeps the keys in the order they are set here, where a plain nlohmann::json would sort them.
    nlohmann::ordered_json line;
    line["workspace_id"] = change.workspace_id;
    line["entity_type"] = change.entity_type;
    line["entity_id"] = change.entity_id;
    line["op"] = change.op;
    // Going through text turns the plain JSON payload into the ordered type of the line.
    line["payload"] = nlohmann::ordered_json::parse(json::dump_compact(change.payload));
    line["actor_id"] = actor.id;
    line["actor_name"] = actor.name;
    line["summary"] = change.summary;
    const std::filesystem::path dir = fsutil::data_root() / "activity";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw AppError::from_error_code(ec);
    auto appended = fsutil::append_jsonl_capped(dir / (change.workspace_id + ".outbox.jsonl"),
                                                json::dump_compact(line), kChatOutboxCap,
                                                fsutil::kKeepAllBackups);
    if (!appended) throw std::move(appended.error());
    return true;
  }
};

std::mutex& chat_neighbours_mutex() {
  static std::mutex m;
  return m;
}

ChatSyncNeighbours& current_chat_neighbours() {
  static ChatSyncNeighbours n{recording_outbox()};
  return n;
}

}  // namespace

std::shared_ptr<ChatSyncOutbox> recording_outbox() {
  return std::make_shared<RecordingChatOutbox>();
}

const ChatSyncNeighbours& neighbours() {
  // The lock covers the lookup alone; the caller uses the returned reference after its release,
  // hence the rule about when to replace the outbox.
  std::lock_guard lock(chat_neighbours_mutex());
  return current_chat_neighbours();
}

ChatSyncNeighbours set_neighbours(ChatSyncNeighbours n) {
  std::lock_guard lock(chat_neighbours_mutex());
  ChatSyncNeighbours& cur = current_chat_neighbours();
  // Copied before the slot changes, so handing it back to set_neighbours restores the earlier
  // outbox.
  ChatSyncNeighbours previous = cur;
  if (n.outbox) cur.outbox = std::move(n.outbox);
  return previous;
}

}  // namespace zorv::chat_sync
