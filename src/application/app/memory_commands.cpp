#include "app/memory_commands.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "clients/memory_search.hpp"
#include "core/cancel.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "llm/keys.hpp"
#include "memory/brain_ops.hpp"
#include "memory/brain_clear.hpp"
#include "memory/brain_graph.hpp"
#include "memory/compaction.hpp"
#include "memory/conflicts.hpp"
#include "memory/distill_lock.hpp"
#include "memory/embedding_writes.hpp"
#include "memory/feed.hpp"
#include "memory/memory_text.hpp"
#include "memory/nudges.hpp"
#include "memory/profile.hpp"
#include "memory/reconcile.hpp"
#include "memory/recovery.hpp"
#include "memory/revisions.hpp"
#include "orchestrator/orchestrator.hpp"
#include "platform/runtime.hpp"
#include "registry/brain_entities.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "types/profile.hpp"
#include "usage/activity_log.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace memory_commands_detail {

namespace fs = std::filesystem;

template <class T>
T value_or_throw(std::expected<T, AppError> value) {
  if (!value) throw std::move(value.error());
  return std::move(*value);
}

void ok_or_throw(std::expected<void, AppError> status) {
  if (!status) throw std::move(status.error());
}

// Waits for the entity's distillation lock; a pool task is declared long-running first, so the
// pool serves other work meanwhile.
memory::DistillHolder wait_for_learning_lock(std::string_view entity_id) {
  const std::shared_ptr<memory::DistillLock> lock = memory::distill_lock(entity_id);
  memory::DistillHolder held = lock->try_acquire();
  if (held.holds()) return held;
  runtime::declare_long_running();
  return lock->acquire();
}

// The lock that the writers of one store's file take: the disk barrier for the feed, the small
// files' lock for the profile, the graph lock for the graph files.
class StoreWriterLock {
 public:
  StoreWriterLock(const fs::path& root, std::string_view entity_id, memory::MemoryStore store) {
    switch (store.kind) {
      case memory::MemoryStore::Feed: entity_ = memory::feed_disk_lock(entity_id); return;
      case memory::MemoryStore::Profile: entity_ = memory::brain_file_lock(entity_id); return;
      case memory::MemoryStore::Graph:
      case memory::MemoryStore::Decisions: break;
    }
    graph_ = memory::graph_lock_in(root, entity_id);
  }
  void lock() { entity_ ? entity_->lock() : graph_->lock(); }
  void unlock() { entity_ ? entity_->unlock() : graph_->unlock(); }

 private:
  std::shared_ptr<memory::EntityMutex> entity_;
  std::shared_ptr<std::mutex> graph_;
};

nlohmann::ordered_json restore_revision(const Args& args) {
  const std::string& entity_id = args.text(0);
  const memory::MemoryStore store = value_or_throw(memory::MemoryStore::parse(args.text(1)));
  const std::string& rev_id = args.text(2);
  // The restore writes for the account it started under; a switch while it waited refuses it.
  const std::uint64_t generation = account_boundary::generation();
  const fs::path root = fsutil::data_root();
  const fs::path path = value_or_throw(memory::revision_path_in(root, entity_id, store, rev_id));
  // Read before the lock: a rotation while the restore waits cannot take the chosen revision.
  const std::optional<memory::MemoryRevision> revision = memory::read_revision_file(path);
  if (!revision) {
    throw AppError::client(404, fmt::format("revision {} not found for this brain's {} store",
                                            json::to_compact(rev_id), store.name()));
  }

  const memory::DistillHolder learning = wait_for_learning_lock(entity_id);
  const account_boundary::AccountWrite write =
      value_or_throw(account_boundary::begin_write(generation));
  {
    StoreWriterLock writers(root, entity_id, store);
    std::lock_guard held(writers);
    (void)value_or_throw(memory::snapshot_before_write_in(root, entity_id, store,
                                                          "pre-restore: " + rev_id));
    const fs::path target = value_or_throw(memory::store_path_in(root, entity_id, store));
    ok_or_throw(fsutil::save_with_backup(target, revision->content));
  }
  if (store == memory::kFeedStore) memory::sync_vector_index(entity_id);
  log::logger(memory::kMemoryLogTarget)
      ->info("Restored {} revision {} for brain {} ({} bytes, reason {})", revision->store,
             revision->rev_id, revision->client_id, revision->size_bytes,
             json::to_compact(revision->reason));
  return record_answer(revision->meta());
}

// ---- Profile facts, recovery and evicted facts ----
// Thin adapters: the arguments go through unchanged and the operation's answer comes back.
void register_profile_and_recovery_commands(Dispatcher& dispatcher) {
  dispatcher.register_record<types::ProfileFact>("ProfileFact");
  dispatcher.register_handler("delete_fact_cmd", [](const Args& args) {
    return record_answer(value_or_throw(memory::delete_fact(args.text(0), args.text(1))));
  });
  dispatcher.register_handler("pin_fact_cmd", [](const Args& args) {
    return record_answer(
        value_or_throw(memory::pin_fact(args.text(0), args.text(1), args.boolean(2))));
  });
  dispatcher.register_handler("update_profile_fact_cmd", [](const Args& args) {
    auto fact = json::from_value<types::ProfileFact>(args.json(1));
    if (!fact) args.reject(1, fact.error().message());
    return record_answer(value_or_throw(memory::update_profile_fact(args.text(0), std::move(*fact))));
  });
  dispatcher.register_handler("upsert_profile_fact_cmd", [](const Args& args) {
    return record_answer(
        value_or_throw(memory::upsert_profile_fact(args.text(0), args.text(1), args.json(2))));
  });
  dispatcher.register_handler("brain_recoverable_memories", [](const Args& args) {
    return record_answer(value_or_throw(memory::recoverable_memories(args.text(0))));
  });
  dispatcher.register_handler("brain_restore_memories", [](const Args& args) {
    return record_answer(value_or_throw(memory::restore_memories(args.text(0), args.texts(1))));
  });
  dispatcher.register_handler("brain_evicted_facts", [](const Args& args) {
    return record_answer(value_or_throw(memory::unacked_evicted_facts(args.text(0))));
  });
  dispatcher.register_handler("brain_evicted_facts_ack", [](const Args& args) {
    ok_or_throw(memory::ack_evicted_facts(args.text(0)));
    return nlohmann::ordered_json();
  });
}

// ---- Notes, memories and nudges ----
// A note typed on the brain screen and a memory saved from a project chat share one path: the
// feed append is the only step that can fail; the sync operation, the profile fold, the
// activity row and the vector entry are best effort and never fail the command.

constexpr std::string_view kDefaultNoteKind = "brand_note";
constexpr std::chrono::milliseconds kNoteEmbeddingBound{2500};
constexpr float kNoteImportance = 0.9F;

// The organisation of the client with this id, else of the talent; none when the registry
// cannot be read.
std::optional<std::string> brain_entity_org(std::string_view entity_id) {
  try {
    const types::Registry reg = registry::load_registry();
    for (const types::Client& c : reg.clients)
      if (c.id == entity_id && c.org_id) return c.org_id;
    for (const types::Talent& t : reg.talents)
      if (t.id == entity_id) return t.org_id;
  } catch (const AppError&) {
  }
  return std::nullopt;
}

// The vector entry of a new note, bounded in time. The embedding runs on this thread under a
// token the bound ends, so when this returns nothing of it is left running and nothing is
// written later.
void embed_note(const Args& args, const types::MemoryItem& item, std::uint64_t generation) {
  const auto managed =
      std::static_pointer_cast<orchestrator::Orchestrator>(args.context().orchestrator);
  if (!managed) return;
  std::string key;
  try {
    key = llm::active_key();
  } catch (const AppError&) {
    return;  // no AI key: the note stays without a vector entry
  }
  const CancelSource bound = CancelSource::with_timeout(CancelToken::never(), kNoteEmbeddingBound);
  const auto added = vectordb::add_entry_for_account_generation(
      managed->llm(), key, item.client_id, item.id, item.text, item.kind, generation,
      kNoteImportance, bound.token());
  if (!added)
    log::logger(memory::kMemoryLogTarget)
        ->info("note {} of {} kept without a vector entry: {}", item.id, item.client_id,
               added.error().message());
}

bool add_brain_note(const Args& args, std::uint64_t generation, std::string entity_id,
                    std::string project_id, std::string_view text, std::string kind,
                    std::string_view source) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return false;
  ok_or_throw(memory::check_typed_memory_text(trimmed));
  types::MemoryItem item{ids::uuid_v4(),         entity_id,           std::move(project_id),
                         std::move(kind),        std::string(trimmed), std::string(source),
                         timefmt::now_rfc3339()};
  ok_or_throw(memory::append_memory_item(entity_id, item));
  if (auto folded = memory::reconcile_profile(entity_id, {item}); !folded)
    log::logger(memory::kMemoryLogTarget)
        ->info("note {} not folded into the profile of {}: {}", item.id, entity_id,
               folded.error().message());
  if (const auto org = brain_entity_org(entity_id)) {
    (void)usage::events::append_inner(*org, "brain.updated", "brain", entity_id,
                                      "Added a note to the brain", std::nullopt);
  }
  embed_note(args, item, generation);
  return true;
}

void register_note_and_nudge_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("add_client_note_cmd", [](const Args& args) {
    const std::uint64_t generation = account_boundary::generation();
    const std::optional<std::string> given_kind = args.opt_text(2);
    std::optional<std::string> kind = given_kind ? memory::normalize_kind(*given_kind) : std::nullopt;
    return nlohmann::ordered_json(add_brain_note(args, generation, args.text(0), "", args.text(1),
                                                 kind.value_or(std::string(kDefaultNoteKind)),
                                                 "added_from_brain"));
  });
  dispatcher.register_handler("add_client_memory_cmd", [](const Args& args) {
    const std::uint64_t generation = account_boundary::generation();
    const std::string& project_id = args.text(0);
    std::optional<std::string> client = registry::client_for_project(project_id);
    if (!client) return nlohmann::ordered_json(false);
    return nlohmann::ordered_json(add_brain_note(args, generation, std::move(*client), project_id,
                                                 args.text(1), std::string(kDefaultNoteKind),
                                                 "added_from_chat"));
  });
  dispatcher.register_handler("brain_nudges_cmd", [](const Args& args) {
    const std::vector<std::string> palette = args.opt_texts(2).value_or(std::vector<std::string>{});
    return record_answer(memory::brain_nudges(args.text(0), args.text(1), palette));
  });
}

// ---- Memory proposals: conflicts ----
// The entity id only names the folder: an unsafe one reads as nothing pending or fails the write.
void register_proposal_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("memory_conflicts_pending", [](const Args& args) {
    return record_answer(memory::load_pending_conflicts(args.text(0)));
  });
  dispatcher.register_handler("memory_conflict_apply", [](const Args& args) {
    const memory::ConflictApplied applied =
        value_or_throw(memory::apply_pending_conflict(args.text(0), args.text(1)));
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["removed"] = applied.removed;
    answer["added"] = applied.added;
    return answer;
  });
  dispatcher.register_handler("memory_conflict_dismiss", [](const Args& args) {
    return nlohmann::ordered_json(
        value_or_throw(memory::dismiss_pending_conflict(args.text(0), args.text(1))));
  });
}

// ---- Memory proposals: compaction ----
inline constexpr std::string_view kCompactionWorkspaceChanged =
    "The active workspace changed before compaction completed.";

// What apply and dismiss hold, taken in this order and released in reverse: the feed (learning
// held off), the account write, the ownership lock around the entity's guard.
struct CompactionGuards {
  memory::MemoryFeed feed;
  AccountWrite write;
  registry::RegistryOwnership owned;
};

CompactionGuards compaction_guards(const Args& args) {
  const std::string& entity_id = args.text(0);
  memory::MemoryFeed feed = value_or_throw(memory::lock_memory_feed(entity_id));
  AccountWrite write = value_or_throw(account_boundary::begin_write(args.unsigned_int(1)));
  const std::optional<std::string> active = workspace::active_org_in(fsutil::data_root());
  if (active != args.text(2)) {
    throw AppError::client(403, std::string(kCompactionWorkspaceChanged));
  }
  registry::RegistryOwnership owned = registry::lock_registry_ownership();
  (void)registry::brain_entities::require_brain_entity_incarnation(entity_id, args.text(2),
                                                                   args.text(3));
  return {std::move(feed), std::move(write), std::move(owned)};
}

void register_compaction_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("memory_compaction_pending", [](const Args& args) {
    const std::string& entity_id = args.text(0);
    const AccountWrite write =
        opened(begin_account_origin_command_at(args.unsigned_int(1), args.text(2)));
    const registry::RegistryOwnership owned = registry::lock_registry_ownership();
    const registry::brain_entities::BrainEntityIncarnation entity =
        registry::brain_entities::require_brain_entity_in_org(entity_id, args.text(2));
    const std::optional<memory::PendingCompaction> pending =
        memory::load_pending_compaction(entity_id);
    if (!pending) return nlohmann::ordered_json();
    nlohmann::ordered_json answer = record_answer(*pending);
    answer["org_id"] = entity.org_id;
    answer["entity_created_at"] = entity.created_at;
    return answer;
  });
  dispatcher.register_handler("memory_compaction_apply", [](const Args& args) {
    CompactionGuards guards = compaction_guards(args);
    const memory::CompactionApplied applied =
        value_or_throw(memory::apply_pending_compaction(std::move(guards.feed)));
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["removed"] = applied.removed;
    answer["added"] = applied.added;
    return answer;
  });
  dispatcher.register_handler("memory_compaction_dismiss", [](const Args& args) {
    CompactionGuards guards = compaction_guards(args);
    return nlohmann::ordered_json(value_or_throw(
        memory::dismiss_pending_compaction(args.text(0), guards.feed.items())));
  });
}

// ---- Memory search ----
// The brain screen's search: the whole feed for a blank query, else the ranked choice.
void register_search_command(Dispatcher& dispatcher) {
  dispatcher.register_handler("search_client_memory", [](const Args& args) {
    runtime::declare_long_running();  // the semantic part waits for an embedding
    return record_answer(
        value_or_throw(::zorv::clients::search_memory(args.text(0), args.text(1))));
  });
}

}  // namespace memory_commands_detail

void register_memory_commands(Dispatcher& dispatcher) {
  using namespace memory_commands_detail;  // NOLINT(google-build-using-namespace)
  dispatcher.register_handler("memory_list_revisions", [](const Args& args) {
    // The store name is the only refusal: an unsafe or unknown entity lists nothing.
    auto store = memory::MemoryStore::parse(args.text(1));
    if (!store) throw std::move(store.error());
    return record_answer(memory::list_revisions(args.text(0), *store));
  });
  dispatcher.register_handler("memory_restore_revision", restore_revision);
  register_profile_and_recovery_commands(dispatcher);
  register_note_and_nudge_commands(dispatcher);
  register_proposal_commands(dispatcher);
  register_compaction_commands(dispatcher);
  register_search_command(dispatcher);
  dispatcher.register_handler("clear_client_memory_cmd", [](const Args& args) {
    const std::string& entity_id = args.text(0);
    const std::uint64_t generation = args.unsigned_int(1);
    const std::string& expected_org = args.text(2);
    // As the delete commands: the learning lock first, then the account write and the check.
    const memory::DistillHolder learning = wait_for_learning_lock(entity_id);
    const AccountWrite write =
        opened(begin_brain_entity_origin_command(entity_id, generation, expected_org));
    ok_or_throw(memory::clear_client_memory(entity_id));
    return nlohmann::ordered_json();
  });
}

}  // namespace zorv::app
