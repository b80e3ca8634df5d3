#pragma once
// The thread operations of a chat context (create, rename, choose the agent, archive) and the
// clearing of a context's whole chat. Each journals its change before it writes the thread
// index, under the chat store lock, and flushes the journal to the sync outbox after releasing
// it; a flush failure is the operation's error although the local change is done (the journal
// stays for the reconcile pass). A context without organisation changes locally only.
// Failures are AppError, thrown. A thread id that check_thread_id refuses is a Client 400 with
// its "Invalid name: …" text, answered before anything is read, written or journalled.
// Callers must not hold the chat store lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chat/thread_records.hpp"

namespace zorv::chat_sync {

chat::ChatThread thread_create(std::string_view context_id, std::string_view title);
// Config "Thread title cannot be empty" for a blank title, before any file is touched.
chat::ChatThread thread_rename(std::string_view context_id, std::string_view thread_id,
                               std::string_view title);
// A blank or absent agent id clears the agent.
chat::ChatThread thread_set_agent(std::string_view context_id, std::string_view thread_id,
                                  const std::optional<std::string>& agent_id);
// Config "Chat thread <id> not found" for an id without a row, with nothing written.
chat::ChatThread thread_set_archived(std::string_view context_id, std::string_view thread_id,
                                     bool archived);

// What thread_update does for an id without a row: create the row, or answer not found.
enum class MissingThread : std::uint8_t { Create, NotFound };
// Ensures the row (Config "Chat thread <id> not found" when the id still has none, or at once
// for NotFound), applies `change` to it, journals it with `summary` and saves the rows.
chat::ChatThread thread_update(std::string_view context_id, std::string_view thread_id,
                               std::string_view summary,
                               const std::function<void(chat::ChatThread&)>& change,
                               MissingThread missing);
// Deletes every thread and message of the context: one delete transaction first, then the
// transcripts emptied (messages tombstoned) and removed, every thread but "general" tombstoned
// and the index removed.
void clear_all_threads(std::string_view context_id);

}  // namespace zorv::chat_sync
