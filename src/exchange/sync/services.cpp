#include "sync/services.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "store/fsutil.hpp"
#include "sync/doc_intent.hpp"
#include "sync/field_stamps.hpp"
#include "sync/registry_intent.hpp"
#include "sync/registry_journal.hpp"
#include "sync/registry_publication.hpp"

namespace zorv::sync {

namespace {

// The stamp lock is field_stamps' own, and a replay finishes its journal.
class FieldStampJournals final : public registry::StampJournals {
 public:
  std::unique_lock<std::mutex> lock_store() override {
    return std::unique_lock(field_stamps::store_mutex());
  }
  void recover_registry_commit_unlocked() override {
    field_stamps::recover_registry_commit_unlocked();
  }
};

// The registry intent journal is sync_registry_intent's own.
class IntentJournal final : public registry::RegistryIntents {
 public:
  bool has_recovery_evidence() override { return sync_registry_intent::has_recovery_evidence(); }
  void prepare(const types::Registry& current, const types::Registry& next) override {
    sync_registry_intent::prepare(current, next);
  }
};

// Rows the registry just saved go out stamped, and their intents with them. A row not queued
// now keeps its committed intent, which the recovery pass publishes.
class RegistryOutbox final : public registry::SyncOutbox {
 public:
  void enqueue_org_upsert(const types::Org& org) noexcept override {
    sync::enqueue_org_upsert(org);
  }
  void enqueue_project_upsert(const types::Project& project) noexcept override {
    sync::enqueue_project_upsert(project);
  }
  Enqueued enqueue_client_upsert_fallible(const types::Client& client) override {
    return sync::enqueue_client_upsert_fallible(client) ? Enqueued::Queued
                                                      : Enqueued::NothingToSend;
  }
  Enqueued enqueue_talent_upsert_fallible(const types::Talent& talent) override {
    return sync::enqueue_talent_upsert_fallible(talent) ? Enqueued::Queued
                                                      : Enqueued::NothingToSend;
  }
};

// Project documents are saved through sync_doc_intent. The store names the file it means to
// write; a file other than the kind's document of that project is refused before anything is
// written, so an intent can never describe one file while another is replaced.
class ProjectDocumentIntents final : public registry::DocumentIntents {
 public:
  void persist(std::string_view project_id, std::string_view kind,
               const std::filesystem::path& file, std::string_view bytes) override {
    if (!fsutil::same_path(file, sync_doc_intent::paths(project_id, kind).document)) {
      throw AppError::config("project document path does not match its intent");
    }
    sync_doc_intent::persist(project_id, kind, bytes);
  }
  bool reconcile_locked(std::string_view project_id, std::string_view kind) override {
    return sync_doc_intent::reconcile_locked(project_id, kind) > 0;
  }
};

}  // namespace

registry::Neighbours registry_services() {
  static const std::shared_ptr<FieldStampJournals> stamps = std::make_shared<FieldStampJournals>();
  registry::Neighbours n;
  static const std::shared_ptr<IntentJournal> intents = std::make_shared<IntentJournal>();
  n.stamps = stamps;
  n.registry_intents = intents;
  static const std::shared_ptr<RegistryOutbox> outbox = std::make_shared<RegistryOutbox>();
  n.outbox = outbox;
  static const std::shared_ptr<ProjectDocumentIntents> documents =
      std::make_shared<ProjectDocumentIntents>();
  n.intents = documents;
  n.registry_journal = registry_journal_service();
  return n;
}

}  // namespace zorv::sync
