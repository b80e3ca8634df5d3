/*
 * Builds the delete entry for one chat message; journalling answers no transaction whatever it is
 * given, so callers get nothing to flush.
 */
#include "chat_sync/pending_journals.hpp"

namespace zorv::chat_sync {

PendingMessageDelete pending_message_delete(std::string_view thread_id,
                                            std::string_view message_id) {
  return {"chat_message", std::string(message_id), std::string(thread_id)};
}

std::optional<PendingDeleteTransaction> journal_delete_transaction(
    std::string_view, const std::vector<PendingMessageDelete>&) {
  return std::nullopt;
}

void flush_pending_transaction(const PendingDeleteTransaction&) {}

}  // namespace zorv::chat_sync
