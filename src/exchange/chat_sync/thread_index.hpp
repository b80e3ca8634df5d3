#pragma once
// The thread index of a chat context, chats/.threads.json: its rows (ChatThread), read with
// self-repair from the transcripts, the default thread "general" and the legacy ids that stand
// for it, ensuring and merging rows, the activity fields of a row, the automatic title, and the
// refresh of a legacy workspace record after chat changes.
//
// Every function that takes a context folder expects the chat store lock to be held; list_threads
// takes it itself. Index reads and writes under the data root also take the field-stamp store lock
// (field_stamps::with_registry_io). Failures are AppError, thrown.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/thread_records.hpp"
#include "chat_sync/contexts.hpp"

namespace zorv::chat_sync {

using ThreadRows = std::vector<chat::ChatThread>;

inline constexpr std::string_view kNewChatTitle = "New chat";
inline constexpr std::string_view kGeneralTitle = "General";
inline constexpr std::string_view kRecoveredTitle = "Recovered chat";

// The legacy thread ids "default", "main" and "chat".
bool is_legacy_alias(std::string_view thread_id);

ThreadRows try_load_threads_at(const fs::path& folder);
// Rows that the index file carried with a `keep_split` key keep it (the split-thread review).
void save_threads_at(const fs::path& folder, const ThreadRows& rows);
// The bytes save_threads_at writes for the rows (with the keep_split marks of the file).
std::string thread_index_bytes(const fs::path& folder, const ThreadRows& rows);
std::string effective_thread_id(const fs::path& folder, std::string_view thread_id);
ThreadRows list_threads(std::string_view context_id);
// A row for an id that check_thread_id refuses is never made: its Io error comes first.
void ensure_thread_at(const fs::path& folder, std::string_view context_id,
                      std::string_view thread_id);
bool upsert_thread_at(const fs::path& folder, const chat::ChatThread& thread);
bool upsert_thread_rows(ThreadRows& rows, const chat::ChatThread& incoming);
// Writes the index only when the row changes.
void restamp_thread_from_list(const fs::path& folder, std::string_view thread_id,
                              const std::vector<nlohmann::json>& messages);
void stamp_thread_activity_at(const fs::path& folder, std::string_view thread_id,
                              const chat::ChatMessageWire& message);
std::string auto_title(std::string_view text);
// The first 80 characters of a message's content; empty when the content is not text.
std::string message_preview(const nlohmann::json& message);
// Never fails.
void touch_workspace_stamp(const fs::path& folder) noexcept;
// (thread id, path) of the transcripts in chats/, sorted by id.
std::vector<std::pair<std::string, fs::path>> transcript_files(const fs::path& folder);
chat::ChatThread recovered_thread(const fs::path& folder, const fs::path& transcript,
                                  std::string_view thread_id);

}  // namespace zorv::chat_sync
