#pragma once
// Pending chat journals: the durable record of a local chat change, written before the chat
// files change and deleted once the organisation's sync outbox holds the change. An upsert
// journal names one thread row or message whose stored state is to be sent; a delete
// transaction lists the threads and messages of one context that were deleted. Journals left
// behind (a crash, an outbox that took nothing) are finished by the reconcile passes.
//
// Files: activity/chat-pending-upserts/<uuid>.json and activity/chat-pending-deletes/<uuid>.json
// under the data root, pretty JSON, written atomically.
//
// Writers hold the chat store lock while they journal and change files, then release it and
// flush: a flush takes the chat store lock itself. Failures are AppError, thrown.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/thread_records.hpp"
#include "json/json.hpp"

namespace zorv::chat_sync {

struct PendingChatUpsert {
  std::string context_id;
  std::string org_id;
  std::string entity_type;  // "chat_thread" or "chat_message"
  std::string entity_id;
  std::string thread_id;
  std::string summary;  // empty: the flush builds one
  // Hex SHA-256 of the compact value form the flush is to find stored; none: no check.
  std::optional<std::string> expected_payload_hash;
  bool operator==(const PendingChatUpsert&) const = default;
};

struct PendingChatDelete {
  std::string entity_type;  // "chat_thread" or "chat_message"
  std::string entity_id;
  std::string thread_id;
  bool operator==(const PendingChatDelete&) const = default;
};

struct PendingChatDeleteTransaction {
  std::string context_id;
  std::string org_id;
  std::vector<PendingChatDelete> deletes;
  // Written by a transcript save that removes messages: a message its transcript still holds
  // was not removed (the save never happened), and its delete is dropped instead of made.
  bool after_save = false;
  bool operator==(const PendingChatDeleteTransaction&) const = default;
};

// A journal written: its file and its record.
template <class R> struct Journalled {
  std::filesystem::path path;
  R record;
};

std::filesystem::path pending_upsert_dir();
std::filesystem::path pending_delete_dir();

PendingChatDelete pending_message_delete(std::string_view thread_id, std::string_view message_id);

// None when the organisation is absent or blank; its trimmed id must be a safe file-name segment.
std::optional<Journalled<PendingChatUpsert>> journal_upsert_for_org(
    std::string_view context_id, const std::optional<std::string>& org_id,
    std::string_view entity_type, std::string_view entity_id, std::string_view thread_id,
    std::string_view summary, const std::optional<std::string>& expected_payload_hash);
// journal_upsert_for_org with the organisation that owns the context now.
std::optional<Journalled<PendingChatUpsert>> journal_upsert_expected(
    std::string_view context_id, std::string_view entity_type, std::string_view entity_id,
    std::string_view thread_id, std::string_view summary,
    const std::optional<std::string>& expected_payload_hash);
// None for an empty list or a context without organisation.
std::optional<Journalled<PendingChatDeleteTransaction>> journal_delete_transaction(
    std::string_view context_id, const std::vector<PendingChatDelete>& deletes,
    bool after_save = false);

// True when the journal is finished (sent, or dropped with nothing to send); false when the
// outbox took nothing and the journal stays. An upsert whose stored state no longer matches its
// expected hash is finished without sending (a later journal carries the newer state).
bool flush_pending_upsert(const std::filesystem::path& path, const PendingChatUpsert& journal);
// Applies the deletes locally (again) and hands each to the outbox.
bool flush_pending_transaction(const std::filesystem::path& path,
                               const PendingChatDeleteTransaction& transaction);

// The flushes of a change already in place (its message, row or deletion written): the change
// has happened, so a failure is logged and the journal waits for the reconcile pass, never
// answered to the command that made the change. Never throw.
void flush_committed_upsert(const Journalled<PendingChatUpsert>& journal) noexcept;
void flush_committed_transaction(const Journalled<PendingChatDeleteTransaction>& journal) noexcept;

// Removes the journal of a change whose local write failed, so that no pass makes it later. A
// failure is logged (the pass then finishes the change as a crash would leave it).
void cancel_pending_journal(const std::filesystem::path& path) noexcept;

// One pass over the folder inside an account-boundary write at `generation`, in file-name
// order; each failure is logged and the pass goes on. Answers the number of journals finished,
// or throws the first failure.
std::size_t reconcile_pending_upserts_at(std::uint64_t generation);
std::size_t reconcile_pending_deletes_at(std::uint64_t generation);

// The sync record of a stored message for its upsert journal; none when the stored message is
// not the journal's message. Pure.
std::optional<chat::ChatMessageWire> stored_message_wire(const PendingChatUpsert& journal,
                                                         const nlohmann::json& stored);

// The start-up step until the sync loop runs them: deletes, then upserts, at the current
// generation; failures are logged as warnings.
void reconcile_pending_chat_journals_at_startup() noexcept;

}  // namespace zorv::chat_sync

template <> struct zorv::json::Describe<zorv::chat_sync::PendingChatUpsert> {
  using T = zorv::chat_sync::PendingChatUpsert;
  static constexpr std::string_view name = "PendingChatUpsert";
  static constexpr auto fields = ::zorv::json::field_table(
      field("context_id", &T::context_id), field("org_id", &T::org_id),
      field("entity_type", &T::entity_type), field("entity_id", &T::entity_id),
      field("thread_id", &T::thread_id), field("summary", &T::summary, Default()),
      field("expected_payload_hash", &T::expected_payload_hash, Default()));
};
template <> struct zorv::json::Describe<zorv::chat_sync::PendingChatDelete> {
  using T = zorv::chat_sync::PendingChatDelete;
  static constexpr std::string_view name = "PendingChatDelete";
  static constexpr auto fields =
      ::zorv::json::field_table(field("entity_type", &T::entity_type), field("entity_id", &T::entity_id),
                      field("thread_id", &T::thread_id));
};
template <> struct zorv::json::Describe<zorv::chat_sync::PendingChatDeleteTransaction> {
  using T = zorv::chat_sync::PendingChatDeleteTransaction;
  static constexpr std::string_view name = "PendingChatDeleteTransaction";
  static constexpr auto fields =
      ::zorv::json::field_table(field("context_id", &T::context_id), field("org_id", &T::org_id),
                      field("deletes", &T::deletes), field("after_save", &T::after_save, Default()));
};
