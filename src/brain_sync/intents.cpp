/*
 * Turns local brain changes into recorded intents and gets those into the workspace's outbox as
 * brain operations. prepare_brain_change builds the operation and stores it, with its summary, in
 * the intent's body; the publisher installed for that intent kind reads it back. publish queues a
 * single operation, while recover sorts intents still open into published, dropped and waiting by
 * comparing them with the outbox and the disk. Both mark an operation as applied in the entity's
 * sync state before queueing it, so that apply_and_ack_in skips it when it comes back.
 */
#include "brain_sync/intents.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "brain_sync/brain_op.hpp"
#include "brain_sync/feed_writes.hpp"
#include "brain_sync/ops.hpp"
#include "brain_sync/state.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "memory/feed.hpp"
#include "memory_audit/memory_audit.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"
#include "sync/outbox.hpp"

namespace zorv::brain_sync {

namespace fs = std::filesystem;

namespace {

using change_intents::ChangeIntent;
using change_intents::Outcome;

std::shared_ptr<spdlog::logger> intent_logger() { return log::logger(kBrainSyncLogTarget); }

// Also decides which kinds are sent: op_of turns a kind with no summary, such as kEdgeAdd, into no
// operation. A new kind needs a case here, in op_of and in on_disk, or recover drops it.
std::string_view summary_of(std::string_view kind) {
  if (kind == kMemoryAdd) return kMemoryAddedSummary;
  if (kind == kFactSet) return kFactUpdatedSummary;
  if (kind == kFactPin || kind == kFactUnpin) return kFactPinSummary;
  if (kind == kFactDelete) return kFactDeletedSummary;
  if (kind == kOutcomeFlip) return kOutcomeUpdatedSummary;
  if (kind == kDocRemove) return kDocumentsRemovedSummary;
  if (kind == kClear) return kClearedSummary;
  return {};
}

// Returns nullopt when the kind is not sent or the change lacks what its kind needs. A flip
// without an item is allowed and only removes the marker's rows.
std::optional<BrainOp> op_of(std::string_view entity_id, const memory::BrainChange& change) {
  if (summary_of(change.kind).empty()) return std::nullopt;
  BrainOp op = BrainOp::make(change.kind);
  if (change.kind == kMemoryAdd) {
    if (!change.item) return std::nullopt;
    op.item = change.item;
  } else if (change.kind == kFactSet) {
    if (!change.fact) return std::nullopt;
    op.fact = change.fact;
  } else if (change.kind == kFactPin || change.kind == kFactUnpin ||
             change.kind == kFactDelete) {
    op.fact_key = change.key;
  } else if (change.kind == kOutcomeFlip) {
    op.marker = change.key;
    op.item = change.item;
  } else if (change.kind == kDocRemove) {
    if (change.names.empty()) return std::nullopt;
    op.doc_names = change.names;
  } else if (change.kind == kClear) {
    // Actor and time are read once, because clear_is_confirmed recomputes the proof from the
    // stored `by` and `at`. The op id is part of the proof too, so it must not change after this.
    std::string actor = memory_audit::local_actor();
    const std::string at = timefmt::now_rfc3339();
    nlohmann::json confirm = nlohmann::json::object();
    confirm["at"] = at;
    confirm["by"] = actor;
    confirm["proof"] = clear_confirm_proof(op.op_id, entity_id, actor, at);
    nlohmann::json payload = nlohmann::json::object();
    payload["confirm"] = std::move(confirm);
    op.actor = std::move(actor);
    op.payload = std::move(payload);
  }
  // Fills in the actor for the other kinds; a clear keeps the one its proof was made with.
  if (!op.actor || op.actor->empty()) op.actor = memory_audit::local_actor();
  return op;
}

// The applied marks of `ops`, saved with one write of the state. The change intents are the
// journal of these marks: an intent stays until its line is queued, and its publication marks
// it again, so no mutation journal is written first. A state that cannot be reconciled or saved
// is logged and the operations are sent all the same (their echo is then applied once more,
// which changes nothing).
void mark_applied(const fs::path& root, std::string_view entity_id,
                  std::span<const BrainOp> ops) {
  // The same mutex that apply_and_ack_in holds, here too from load to save, so neither overwrites
  // the other's marks.
  std::lock_guard held(state_mutex());
  auto state = reconcile_pending_state_in(root, entity_id);
  if (!state) {
    intent_logger()->warn("brain_sync: local ops of {} not marked applied: {}", entity_id,
                          state.error().message());
    return;
  }
  bool changed = false;
  // `|=` does not short-circuit, so every operation is noted; with `||` the marking would stop
  // after the first new one.
  for (const BrainOp& op : ops) changed |= note_applied(*state, op.op_id);
  if (!changed) return;
  if (auto saved = save_state_in(root, entity_id, std::move(*state)); !saved)
    intent_logger()->warn("brain_sync: local ops of {} not marked applied: {}", entity_id,
                          saved.error().message());
}

// Reads back the operation as it was recorded, op id included, so a later attempt sends the same
// id. Throws if it is missing or unreadable.
BrainOp op_in(const ChangeIntent& intent) {
  return json::from_value_or_throw<BrainOp>(intent.body.at("op"));
}

// What the entity's disk shows, read once for all its intents of a pass.
struct EntityDisk {
  std::unordered_set<std::string> item_ids;
  std::set<std::string> sources;  // the rows' source keys
  // Set by read_disk before it returns; fact_of and on_disk rely on that and do not test it.
  std::optional<types::ClientProfile> profile;
  fs::path documents;
  bool feed_empty = true;
};

// Throws on a read failure instead of returning a partial picture. A feed that failed to load
// would otherwise look empty, and on_disk would take a pending add for undone.
EntityDisk read_disk(const fs::path& root, std::string_view entity_id) {
  EntityDisk disk;
  auto items = memory::read_memory_feed_at(memory::memory_feed_path_in(root, entity_id));
  if (!items) throw items.error();
  for (const types::MemoryItem& item : *items) {
    disk.item_ids.insert(item.id);
    if (item.source_chat_id) disk.sources.insert(*item.source_chat_id);
  }
  disk.feed_empty = items->empty();
  auto profile = load_profile_in_fallible(root, entity_id);
  if (!profile) throw profile.error();
  disk.profile = std::move(*profile);
  disk.documents = root / "clients" / std::string(entity_id) / "documents";
  return disk;
}

const types::ProfileFact* fact_of(const EntityDisk& disk, std::string_view key) {
  for (const types::ProfileFact& fact : disk.profile->facts)
    if (fact.key == key) return &fact;
  return nullptr;
}

// Whether the change the operation carries is what the disk shows now.
bool on_disk(const EntityDisk& disk, const BrainOp& op) {
  if (op.kind == kMemoryAdd) return op.item && disk.item_ids.contains(op.item->id);
  // The whole fact is compared. After a change to red and then to blue the disk shows blue, so the
  // red intent is dropped and the blue one sent.
  if (op.kind == kFactSet) {
    if (!op.fact) return false;
    const types::ProfileFact* fact = fact_of(disk, op.fact->key);
    return fact && json::to_value(*fact) == json::to_value(*op.fact);
  }
  // A pin followed by an unpin leaves only the unpin true.
  if (op.kind == kFactPin || op.kind == kFactUnpin) {
    const types::ProfileFact* fact = fact_of(disk, op.fact_key.value_or(""));
    return fact && fact->pinned == (op.kind == kFactPin);
  }
  if (op.kind == kFactDelete) return fact_of(disk, op.fact_key.value_or("")) == nullptr;
  // With an item, the flip shows as that row being present; without one, as no row being left
  // under the marker.
  if (op.kind == kOutcomeFlip) {
    if (op.item) return disk.item_ids.contains(op.item->id);
    return !disk.sources.contains(op.marker.value_or(""));
  }
  if (op.kind == kDocRemove) {
    // A single name that is unsafe, still present or impossible to check makes the whole removal
    // count as not on disk.
    for (const std::string& name : op.doc_names.value_or(std::vector<std::string>{})) {
      std::error_code ec;
      if (!fsutil::safe_segment(name) || fs::exists(disk.documents / name, ec) || ec) return false;
    }
    return true;
  }
  if (op.kind == kClear) return disk.feed_empty && disk.profile->facts.empty();
  return false;
}

// The op ids of the entity's brain operations already in the workspace's outbox or in the file
// being sent.
std::set<std::string> queued_op_ids(std::string_view workspace_id) {
  std::set<std::string> ids;
  for (auto path : {sync::outbox_path(workspace_id), sync::sending_path(workspace_id)}) {
    if (!path) throw path.error();
    auto text = fsutil::read_file_bytes(*path);
    if (!text) {
      // A file that does not exist holds no lines. Other read errors are thrown, since treating
      // them as empty could queue an operation twice.
      if (text.error().io_kind() == IoKind::NotFound) continue;
      throw text.error();
    }
    std::string_view rest = *text;
    // For "a\nb" the first pass takes "a" and leaves "b"; the second finds no newline, takes "b"
    // and ends the loop. The views point into `text`, which outlives them.
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // Only lines of brain operations matter; the test is cheap before the parse.
      if (line.find("\"brain_op\"") == std::string_view::npos) continue;
      auto change = sync::read_outbox_change(line);
      if (!change || change->entity_type != kBrainOpEntity || !change->payload) continue;
      auto id = change->payload->find("op_id");
      if (id != change->payload->end() && id->is_string()) ids.insert(id->get<std::string>());
    }
  }
  return ids;
}

class BrainOpPublisher final : public change_intents::Publisher {
 public:
  // Returns false without an attempt when sync is not configured; otherwise the result is that of
  // try_enqueue.
  std::expected<bool, AppError> publish(const ChangeIntent& intent) override {
    require_no_brain_lock("brain operation publication");
    try {
      const BrainOp op = op_in(intent);
      if (!sync::config()) return false;
      const BrainOp one[] = {op};
      // Marked before queueing: once the line is in the outbox it can be sent and come back, and
      // the mark must be there by then.
      mark_applied(fsutil::data_root(), intent.entity_id, one);
      return sync::try_enqueue(intent.workspace_id, kBrainOpEntity, intent.entity_id, "upsert",
                               json::to_value(op), intent.body.value("summary", ""));
    } catch (const AppError& e) {
      return std::unexpected(e);
    }
  }

  // `outcomes` runs parallel to `intents` and starts as Waiting, so whatever is not decided below
  // is left for a later pass.
  std::expected<std::vector<Outcome>, AppError> recover(
      std::span<const ChangeIntent> intents) override {
    require_no_brain_lock("brain operation recovery");
    std::vector<Outcome> outcomes(intents.size(), Outcome::Waiting);
    if (!sync::config()) return outcomes;
    const fs::path root = fsutil::data_root();
    // Per workspace and entity, in recorded order.
    std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < intents.size(); ++i)
      groups[{intents[i].workspace_id, intents[i].entity_id}].push_back(i);
    // One read of the outbox files per workspace, shared by its entities.
    std::map<std::string, std::set<std::string>> queued;
    std::optional<AppError> first;
    for (const auto& [key, indexes] : groups) {
      const auto& [workspace, entity] = key;
      try {
        // An entity that moved to another workspace (or left its own) no longer sends here.
        if (resolve_entity_org(entity) != std::optional<std::string>(workspace)) {
          for (std::size_t i : indexes) outcomes[i] = Outcome::Dropped;
          continue;
        }
        if (!queued.contains(workspace)) queued[workspace] = queued_op_ids(workspace);
        const std::set<std::string>& in_outbox = queued[workspace];
        const EntityDisk disk = read_disk(root, entity);
        std::vector<BrainOp> to_send;
        std::vector<std::size_t> sent_indexes;
        for (std::size_t i : indexes) {
          BrainOp op = op_in(intents[i]);
          // Tested before the disk: an operation already queued is published, even if the disk has
          // changed since.
          if (in_outbox.contains(op.op_id)) {
            outcomes[i] = Outcome::Published;
          } else if (!on_disk(disk, op)) {
            outcomes[i] = Outcome::Dropped;
          } else {
            to_send.push_back(std::move(op));
            // Keeps sent_indexes[n] in step with to_send[n]. If intents 0, 2 and 5 are looked at
            // and 2 is already queued, to_send[1] belongs to intent 5.
            sent_indexes.push_back(i);
          }
        }
        if (to_send.empty()) continue;
        mark_applied(root, entity, to_send);
        std::vector<sync::PlannedChange> changes;
        changes.reserve(to_send.size());
        for (std::size_t n = 0; n < to_send.size(); ++n)
          changes.push_back({std::string(kBrainOpEntity), entity, "upsert",
                             json::to_value(to_send[n]),
                             intents[sent_indexes[n]].body.value("summary", "")});
        auto appended = sync::try_enqueue_many(workspace, changes);
        if (!appended) throw appended.error();
        // If nothing was queued, these intents stay Waiting.
        if (*appended)
          for (std::size_t i : sent_indexes) outcomes[i] = Outcome::Published;
      } catch (const AppError& e) {
        // Caught per entity, so the other groups go on. Outcomes set before the throw stand; the
        // rest of this group keeps Waiting.
        intent_logger()->warn("brain_sync: intents of {} wait for the next pass: {}", entity, e.message());
        if (!first) first = e;
      } catch (const std::exception& e) {
        intent_logger()->warn("brain_sync: intents of {} wait for the next pass: {}", entity, e.what());
        if (!first) first = AppError::config(e.what());
      }
    }
    (void)first;  // each entity's failure is its own; the others' outcomes stand
    return outcomes;
  }
};

}  // namespace

// An empty Prepared means there is nothing to send: no sync configuration, an unsafe id, no
// workspace, or a change that op_of turns down. None of these is reported as an error.
std::expected<change_intents::Prepared, AppError> prepare_brain_change(
    std::string_view entity_id, const memory::BrainChange& change) {
  if (!sync::config()) return change_intents::Prepared{};
  if (!fsutil::safe_segment(entity_id)) return change_intents::Prepared{};
  const std::optional<std::string> org = resolve_entity_org(entity_id);
  if (!org) return change_intents::Prepared{};
  std::optional<BrainOp> op = op_of(entity_id, change);
  if (!op) return change_intents::Prepared{};
  nlohmann::json body = nlohmann::json::object();
  // op_in and the publisher read these two keys back, so renaming one would cut off intents
  // already recorded.
  body["op"] = json::to_value(*op);
  body["summary"] = std::string(summary_of(change.kind));
  return change_intents::prepare(
      {.kind = std::string(kBrainOpIntent), .workspace_id = *org,
       .entity_id = std::string(entity_id), .body = std::move(body)});
}

// Has to use the kind that prepare_brain_change writes, as the kind ties an intent to its
// publisher.
void install_brain_op_publisher() {
  change_intents::install_publisher(kBrainOpIntent, std::make_shared<BrainOpPublisher>());
}

}  // namespace zorv::brain_sync
