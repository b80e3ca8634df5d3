#pragma once
// Thread transcripts, chats/<thread id>.json: the stored message objects (JSON values, every key
// kept), their version order, normal form and payload hashes, the merge of one message, and the
// load and whole-thread save with the tombstone filter and the reconciliation of incoming with
// stored versions. Also the "general" thread as chat::Message records.
//
// load_thread / save_thread take the chat store lock; save_thread_unlocked, load_raw, save_raw and
// merge_message run under it; the ordering, normalising and hashing functions are pure.
// Failures are AppError, thrown.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/message.hpp"
#include "chat/thread_records.hpp"
#include "chat_sync/contexts.hpp"
#include "core/hash.hpp"

namespace zorv::chat_sync {

using Messages = std::vector<nlohmann::json>;

// `id` when a non-empty string, else empty (no id).
std::string_view id_of(const nlohmann::json& message);
// `revision` when an integer from 0 to 2^64 - 1, else 0.
std::uint64_t revision_of(const nlohmann::json& message);
std::string_view timestamp_of(const nlohmann::json& message);
std::string_view revision_id_of(const nlohmann::json& message);

nlohmann::json normalize_message(const nlohmann::json& message);
hash::Digest256 message_payload_hash(const nlohmann::json& message);
// a against b: revision, then revision id (bytes), then the smaller payload hash wins.
std::strong_ordering message_version_cmp(const nlohmann::json& a, const nlohmann::json& b);
// Hex SHA-256 of the compact value form.
std::string pending_payload_hash(const chat::ChatThread& thread);
std::string pending_payload_hash(const chat::ChatMessageWire& message);

bool merge_message(Messages& list, nlohmann::json incoming);
Messages load_raw(const fs::path& path);
void save_raw(const fs::path& path, const Messages& messages);

Messages load_thread(std::string_view context_id, std::string_view thread_id);
void save_thread(std::string_view context_id, std::string_view thread_id, Messages messages,
                 const std::vector<std::string>& removed_ids);
// The removed ids applied (sorted, without duplicates).
std::vector<std::string> save_thread_unlocked(const ChatStoreLock& lock, const fs::path& folder,
                                              std::string_view thread_id, Messages messages,
                                              const std::vector<std::string>& removed_ids);

std::vector<chat::Message> load_general_messages(std::string_view context_id);
void save_general_messages(std::string_view context_id, const std::vector<chat::Message>& messages);

}  // namespace zorv::chat_sync
