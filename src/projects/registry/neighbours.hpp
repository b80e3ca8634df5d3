#pragma once
// zorv::registry neighbours: the services of other modules that the project store calls,
// behind small interfaces: the field-stamp store lock with its stamp-commit replay and the
// registry intent journal (sync journals), the registry transition guards of the agent action
// journal and the turn recovery store, the sync outbox and the media upload. The organisation
// activity log is the usage area's (usage::events), called directly.
//
// The process starts with a plain field-stamp lock that replays nothing, a registry intent
// journal that records nothing, a registry-delete journal that journals nothing and an outbox
// that queues nothing (sync serves all four: sync::registry_services), with a media upload that
// only keeps in memory what it was asked (the application installs media sync's queuing in its
// place), and with transition guards that let every save pass: both rules belong to the agent
// journals, which sit above the registry, and the application installs them. The modules that
// own those services replace them through set_neighbours; tests install fakes the same way to
// script refusals and failures.
//
// Threads: the implementations are called from any thread and must be thread-safe. Replace them
// only while no other thread uses the project store (start-up, test set-up).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "store/change_intents.hpp"
#include "store/document_intents.hpp"
#include "types/registry.hpp"

namespace zorv::registry {

// The field-stamp store lock and the stamp-commit replay of the sync journals.
class StampJournals {
 public:
  virtual ~StampJournals() = default;
  // The process-wide field-stamp store lock, taken.
  virtual std::unique_lock<std::mutex> lock_store() = 0;
  // Replays a pending registry stamp commit; the caller holds the store lock. Throws AppError.
  virtual void recover_registry_commit_unlocked() = 0;
};

// The registry intent journal of the sync journals.
class RegistryIntents {
 public:
  virtual ~RegistryIntents() = default;
  // True while the registry intent journal exists. Throws AppError Io when that cannot be told.
  virtual bool has_recovery_evidence() = 0;
  // Records write-ahead intents for the owned rows that `next` adds or changes; refuses rows it
  // cannot identify or that would move to another organisation. Throws AppError; on a refusal
  // the journal is unchanged.
  virtual void prepare(const types::Registry& current, const types::Registry& next) = 0;
};

// The registry transition guards of the agent action journal and the turn recovery store.
class TransitionGuards {
 public:
  virtual ~TransitionGuards() = default;
  // Each throws AppError (Client 409, or the journal's read error) to refuse the transition.
  virtual void validate_action_journal(const types::Registry& current,
                                       const types::Registry& next) = 0;
  virtual void validate_turn_recovery(const types::Registry& current,
                                      const types::Registry& next) = 0;
};

// The sync outbox: the upsert of a row the caller has just saved. The registry intent recorded
// before that save keeps the row until it is queued, so a row that is not queued now is queued
// by the sync engine's recovery pass later.
class SyncOutbox {
 public:
  virtual ~SyncOutbox() = default;
  // Never throw: a failure is logged by the implementation.
  virtual void enqueue_org_upsert(const types::Org& org) noexcept = 0;
  virtual void enqueue_project_upsert(const types::Project& project) noexcept = 0;
  // NothingToSend when the row was not queued now (no sync session, a row of no organisation,
  // or one the registry no longer holds): nothing is left for the caller to retry. Throw
  // AppError when queueing failed.
  enum class Enqueued { Queued, NothingToSend };
  virtual Enqueued enqueue_client_upsert_fallible(const types::Client& client) = 0;
  virtual Enqueued enqueue_talent_upsert_fallible(const types::Talent& talent) = 0;
};

// The media upload of the media sync.
class MediaUploads {
 public:
  virtual ~MediaUploads() = default;
  // Queues the upload of a file just written for a project or organisation scope. Returns at
  // once and never fails the caller.
  virtual void spawn_upload_for_scope(std::string_view scope_id,
                                      const std::filesystem::path& file) noexcept = 0;
  // Before the file is written at `file`: the upload recorded durably while signed in for a
  // scope of a workspace (empty otherwise, and in this default); the caller writes, then hands
  // the handle to publish_upload. An error is the caller's: it writes nothing.
  [[nodiscard]] virtual std::expected<change_intents::Prepared, AppError> prepare_upload_for_scope(
      std::string_view scope_id, const std::filesystem::path& file);
  // After the write: a recorded upload is queued (a failure leaves it to the next sync pass);
  // without one, spawn_upload_for_scope.
  virtual void publish_upload(std::string_view scope_id, const std::filesystem::path& file,
                              change_intents::Prepared prepared) noexcept;
};

// The project-document intent service of the sync journals (store/document_intents.hpp, where
// the board store reaches it too): set_neighbours installs it there as well.
using DocumentIntents = document_intents::DocumentIntents;

// A durable sync journal of one registry delete or upsert, written before the change. The
// journal itself is read back from its file when it is published.
struct PendingRegistryDelete {
  std::string org_id;
  std::string entity_type;
  std::string entity_id;
  std::filesystem::path journal_path;
};

// The registry-delete journal and outbox of the sync engine. Every call but the publications
// throws AppError on failure. The journal calls answer nothing (and write nothing) for a blank
// organisation.
class RegistryJournal {
 public:
  virtual ~RegistryJournal() = default;
  virtual std::optional<PendingRegistryDelete> journal_registry_delete(
      const std::optional<std::string>& org_id, std::string_view entity_type,
      std::string_view entity_id, std::string_view created_at,
      const std::vector<types::Project>& projects, const std::vector<types::Client>& clients,
      const std::vector<types::Talent>& talent, std::string_view summary) = 0;
  virtual std::optional<PendingRegistryDelete> journal_registry_upsert(
      const std::optional<std::string>& org_id, std::string_view entity_type,
      std::string_view entity_id, std::string_view created_at,
      const std::vector<types::Project>& projects, const std::vector<types::Client>& clients,
      const std::vector<types::Talent>& talent, std::string_view summary) = 0;
  // Drops a journal whose change was rolled back.
  virtual void cancel_registry_delete(const PendingRegistryDelete& pending) = 0;
  // Hands the committed change to the outbox and drops the journal; a journal the outbox did not
  // take now (signed out), or whose tombstone or queue line failed, stays for sync's recovery
  // pass (logged). Never throws: the change has happened.
  virtual void publish_registry_delete(const PendingRegistryDelete& pending,
                                       const types::Registry& saved) = 0;
  virtual void publish_registry_mutation(const PendingRegistryDelete& pending,
                                         const types::Registry& saved) = 0;
};

// The chat-undo rows kept per project incarnation (the chat undo registry installs itself; until
// then there are no rows to consume).
class ChatUndoRows {
 public:
  virtual ~ChatUndoRows() = default;
  // Consumes every row of the incarnation and answers how many; repeating it is harmless.
  // Throws AppError.
  virtual std::size_t consume_project_incarnation(std::string_view project_id,
                                                  const std::optional<std::string>& org_id,
                                                  std::string_view created_at) = 0;
};

struct Neighbours {
  std::shared_ptr<StampJournals> stamps;
  std::shared_ptr<TransitionGuards> guards;
  std::shared_ptr<SyncOutbox> outbox;
  std::shared_ptr<MediaUploads> uploads;
  std::shared_ptr<DocumentIntents> intents;
  std::shared_ptr<RegistryJournal> registry_journal;
  std::shared_ptr<ChatUndoRows> chat_undo;
  std::shared_ptr<RegistryIntents> registry_intents;
};

// The services in use (the plain lock and the recording ones until replaced).
const Neighbours& neighbours();
// Installs `n`; members left null keep the service in use. Answers the previous set.
Neighbours set_neighbours(Neighbours n);
// The plain field-stamp lock and the recording implementations.
Neighbours recording_neighbours();

// The process-wide count of local mutations that a running sync apply must not overlook;
// save_registry adds one per save. Raised only under the field-stamp store lock.
std::atomic<std::uint64_t>& local_mutation_revision();

// Best-effort activity entry: failures are logged at debug level and dropped.
void append_activity(std::string_view org_id, std::string_view kind, std::string_view target_type,
                     std::string_view target_id, std::string_view summary,
                     const nlohmann::json* payload = nullptr) noexcept;

// Hands every file the workspace's image intake stores (workspace::save_image and its kin) to
// the media upload in use, by scope. Call once at start-up, before images are stored.
void route_image_intake_uploads();

}  // namespace zorv::registry
