// The recording stand-ins for the neighbouring services of the project store. The turn-recovery
// guard reads the turn recovery store; the action journal's guard is the journal's own, installed
// by the application. The registry intents, the registry-delete journal and the outbox are sync's
// alone: until sync installs its own nothing is recorded, journalled or queued.
// Media uploads are recorded in memory and logged at debug level: their queue records need the
// upload spool of the media sync.

#include <spdlog/spdlog.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "registry/recording_neighbours.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry {

namespace {

// The field-stamp lock before sync serves it: a lock and nothing to replay, since only sync
// writes stamp commits.
class PlainStampLock final : public StampJournals {
 public:
  std::unique_lock<std::mutex> lock_store() override { return std::unique_lock(store_); }
  void recover_registry_commit_unlocked() override {}

 private:
  std::mutex store_;
};

// Areas tested without sync record no intents: nothing is ever pending.
class NoIntents final : public RegistryIntents {
 public:
  bool has_recovery_evidence() override { return false; }
  void prepare(const types::Registry&, const types::Registry&) override {}
};

// ---- transition guards --------------------------------------------------------------------

// Both rules belong to the agent journals (src/actions, src/recovery), which sit above the
// registry; the application installs them in this slot. Nothing here reads their files.
class UnguardedTransitions final : public TransitionGuards {
 public:
  void validate_action_journal(const types::Registry&, const types::Registry&) override {}
  void validate_turn_recovery(const types::Registry&, const types::Registry&) override {}
};

// ---- activity log and sync outbox ---------------------------------------------------------

// Areas tested without sync queue nothing.
class NoOutbox final : public SyncOutbox {
 public:
  void enqueue_org_upsert(const types::Org&) noexcept override {}
  void enqueue_project_upsert(const types::Project&) noexcept override {}
  Enqueued enqueue_client_upsert_fallible(const types::Client&) override {
    return Enqueued::NothingToSend;
  }
  Enqueued enqueue_talent_upsert_fallible(const types::Talent&) override {
    return Enqueued::NothingToSend;
  }
};

// ---- media uploads ------------------------------------------------------------------------

// Until the application installs media sync's queuing, a saved file is not queued anywhere.
class NoUploads final : public MediaUploads {
 public:
  void spawn_upload_for_scope(std::string_view, const fs::path&) noexcept override {}
};

std::shared_ptr<UnguardedTransitions>& shared_guards() {
  static std::shared_ptr<UnguardedTransitions> guards = std::make_shared<UnguardedTransitions>();
  return guards;
}

// Without sync nothing is journalled: a delete or restore has no outbox to reach.
class NoRegistryJournal final : public RegistryJournal {
 public:
  std::optional<PendingRegistryDelete> journal_registry_delete(
      const std::optional<std::string>&, std::string_view, std::string_view, std::string_view,
      const std::vector<types::Project>&, const std::vector<types::Client>&,
      const std::vector<types::Talent>&, std::string_view) override {
    return std::nullopt;
  }
  std::optional<PendingRegistryDelete> journal_registry_upsert(
      const std::optional<std::string>&, std::string_view, std::string_view, std::string_view,
      const std::vector<types::Project>&, const std::vector<types::Client>&,
      const std::vector<types::Talent>&, std::string_view) override {
    return std::nullopt;
  }
  void cancel_registry_delete(const PendingRegistryDelete&) override {}
  void publish_registry_delete(const PendingRegistryDelete&, const types::Registry&) override {}
  void publish_registry_mutation(const PendingRegistryDelete&, const types::Registry&) override {}
};

class NoChatUndoRows final : public ChatUndoRows {
 public:
  std::size_t consume_project_incarnation(std::string_view, const std::optional<std::string>&,
                                          std::string_view) override {
    return 0;
  }
};

std::shared_ptr<PlainStampLock>& shared_stamp_lock() {
  static std::shared_ptr<PlainStampLock> lock = std::make_shared<PlainStampLock>();
  return lock;
}


}  // namespace

std::shared_ptr<RegistryJournal> no_registry_journal() {
  static const std::shared_ptr<RegistryJournal> journal = std::make_shared<NoRegistryJournal>();
  return journal;
}

std::shared_ptr<ChatUndoRows> no_chat_undo_rows() {
  static const std::shared_ptr<ChatUndoRows> rows = std::make_shared<NoChatUndoRows>();
  return rows;
}

Neighbours recording_neighbours() {
  Neighbours n;
  n.stamps = shared_stamp_lock();
  n.guards = shared_guards();
  n.outbox = std::make_shared<NoOutbox>();
  n.uploads = std::make_shared<NoUploads>();
  // Documents are written with backups; no intent is recorded, so none is ever pending.
  n.intents = document_intents::plain();
  n.registry_journal = no_registry_journal();
  n.chat_undo = no_chat_undo_rows();
  n.registry_intents = std::make_shared<NoIntents>();
  return n;
}


}  // namespace zorv::registry
