#pragma once
// The seam to the pending chat journals: the delete list a whole-thread save hands over. Until
// the journals are kept, journal_delete_transaction writes nothing and answers none (its answer
// for a context without an organisation), so a save is complete locally.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::chat_sync {

struct PendingMessageDelete {
  std::string entity_type;  // "chat_message"
  std::string entity_id;    // the message id
  std::string thread_id;    // unchanged (no alias mapping)
};

struct PendingDeleteTransaction {
  std::string context_id;
  std::string org_id;
  std::vector<PendingMessageDelete> deletes;
  std::filesystem::path journal;
};

PendingMessageDelete pending_message_delete(std::string_view thread_id,
                                            std::string_view message_id);
std::optional<PendingDeleteTransaction> journal_delete_transaction(
    std::string_view context_id, const std::vector<PendingMessageDelete>& deletes);
void flush_pending_transaction(const PendingDeleteTransaction& transaction);

}  // namespace zorv::chat_sync
