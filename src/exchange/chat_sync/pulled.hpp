#pragma once
// Applying chat changes pulled from the organisation's other devices: each "chat_thread" or
// "chat_message" change of a pulled page is applied to the context's files, ignored, or handed
// back as a deferred record when its context has not arrived yet. Thread upserts merge field by
// field under the field stamps; message upserts merge by version order; deletes go through the
// tombstones. The message write step is shared with local posting.
//
// Callers hold an account-boundary write for the pull's generation around apply_change_at_seq
// and store a Deferred record inside it. Failures are AppError, thrown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/thread_records.hpp"
#include "chat_sync/contexts.hpp"
#include "chat_sync/deferred.hpp"
#include "sync/applied.hpp"

namespace zorv::chat_sync {

// A change that altered local chat files (the pull's Applied record collects them).
using ChatApplied = sync::ChatApplied;

struct ChatIgnored {
  bool operator==(const ChatIgnored&) const = default;
};

// Applied, Ignored (nothing to do) or Deferred (the context is not present yet).
using ChatApplyOutcome = std::variant<ChatApplied, ChatIgnored, DeferredChatChange>;

// The outcome of apply_message_unlocked.
struct AppliedMessage {
  std::string timestamp;
  std::uint64_t revision = 0;
  std::string revision_id;
  bool changed = false;
};

// The outcome of apply_message_change_at.
struct AppliedMessageChange {
  std::string thread_id;  // effective
  bool changed = false;
  std::optional<std::string> timestamp;  // none for a delete
};

// Applies one pulled change of organisation `org_id` with its feed sequence number.
ChatApplyOutcome apply_change_at_seq(std::string_view org_id, std::string_view entity_type,
                                     std::string_view op, const nlohmann::json* payload,
                                     std::int64_t seq);

// Merges a pulled thread into the folder's index under the field stamps (takes the chat store
// lock). Answers whether the rows changed and the thread as merged.
std::pair<bool, chat::ChatThread> apply_thread_change_at(const fs::path& folder,
                                                         const nlohmann::json& payload,
                                                         const chat::ChatThread& thread);
// Applies a pulled message upsert or delete (takes the chat store lock).
AppliedMessageChange apply_message_change_at(const fs::path& folder,
                                             const chat::ChatMessageWire& message,
                                             bool is_delete);
// Merges one message version into its thread's transcript, ensuring the thread row. A local
// edit gets the next revision, a fresh revision id and the existing message's first timestamp;
// a pulled one keeps what it carries. Config "chat message <id> revision overflow" when the
// stored revision is the greatest there is. The caller holds the chat store lock.
AppliedMessage apply_message_unlocked(const ChatStoreLock& lock, const fs::path& folder,
                                      const chat::ChatMessageWire& message, bool local_edit);

// The step a pull's page walk takes for one "chat_thread" or "chat_message" change: an account
// write for the pull's generation around apply_change_at_seq, a Deferred record stored inside
// it, an Applied one recorded into `applied` (Applied::record_chat). Answers whether it was
// applied (the pull counts it). Errors are the pull's (thrown).
bool apply_pulled_chat_change(std::uint64_t generation, std::string_view org_id,
                              std::string_view entity_type, std::string_view op,
                              const nlohmann::json* payload, std::int64_t seq,
                              sync::Applied& applied);
// After a page: when it held a "workspace", "project", "client" or "talent" change, replays the
// organisation's deferred chat changes; a failure is logged as a warning and the pull goes on.
void replay_deferred_after_registry_page(std::string_view org_id, std::uint64_t generation,
                                         const std::vector<std::string>& page_entity_types) noexcept;

}  // namespace zorv::chat_sync
