#include "brain_sync/intents.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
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
#include "clients/doc_ingest.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "memory/brain_clear.hpp"
#include "memory/brain_graph.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory_audit/memory_audit.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"
#include "sync/outbox.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::brain_sync {

namespace fs = std::filesystem;

namespace {

using change_intents::ChangeIntent;
using change_intents::Outcome;

std::shared_ptr<spdlog::logger> intent_logger() { return log::logger(kBrainSyncLogTarget); }

std::string_view summary_of(std::string_view kind) {
  if (kind == kMemoryAdd) return kMemoryAddedSummary;
  if (kind == kFactSet) return kFactUpdatedSummary;
  if (kind == kFactPin || kind == kFactUnpin) return kFactPinSummary;
  if (kind == kFactDelete) return kFactDeletedSummary;
  if (kind == kOutcomeFlip) return kOutcomeUpdatedSummary;
  if (kind == kDocRemove) return kDocumentsRemovedSummary;
  if (kind == kClear) return kClearedSummary;
  if (kind == kEdgeAdd) return kEdgeAddedSummary;
  if (kind == kDecisionAdd) return kDecisionRecordedSummary;
  if (kind == kIngestMark) return kDocumentIngestedSummary;
  return {};
}

// A graph record handed over as JSON text, read back as its record so that what is sent is
// what the graph stores.
template <class Record>
std::optional<nlohmann::json> graph_payload(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  auto record = json::from_value<Record>(value);
  if (!record) return std::nullopt;
  return json::to_value(*record);
}

// The operations that carry `change`: one, or one per row of a memory_add of several rows;
// none for a change that sends nothing.
std::vector<BrainOp> ops_of(std::string_view entity_id, const memory::BrainChange& change) {
  std::vector<BrainOp> ops;
  if (summary_of(change.kind).empty()) return ops;
  if (change.kind == kMemoryAdd && !change.items.empty()) {
    ops.reserve(change.items.size());
    const std::string actor = memory_audit::local_actor();
    for (const types::MemoryItem& item : change.items) {
      BrainOp op = BrainOp::make(kMemoryAdd);
      op.item = item;
      op.actor = actor;
      ops.push_back(std::move(op));
    }
    return ops;
  }
  BrainOp op = BrainOp::make(change.kind);
  if (change.kind == kMemoryAdd) {
    if (!change.item) return ops;
    op.item = change.item;
  } else if (change.kind == kFactSet) {
    if (!change.fact) return ops;
    op.fact = change.fact;
  } else if (change.kind == kFactPin || change.kind == kFactUnpin ||
             change.kind == kFactDelete) {
    op.fact_key = change.key;
  } else if (change.kind == kOutcomeFlip) {
    op.marker = change.key;
    op.item = change.item;
  } else if (change.kind == kDocRemove) {
    if (change.names.empty()) return ops;
    op.doc_names = change.names;
  } else if (change.kind == kEdgeAdd || change.kind == kDecisionAdd) {
    auto payload = change.kind == kEdgeAdd ? graph_payload<brain_graph::BrainEdge>(change.record)
                                           : graph_payload<brain_graph::BrainDecision>(change.record);
    if (!payload) return ops;
    op.payload = std::move(*payload);
  } else if (change.kind == kIngestMark) {
    // The document books keep 32-bit counts; a larger one is carried as the largest.
    op.doc_name = change.key;
    op.ingested_items = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(change.count, std::numeric_limits<std::uint32_t>::max()));
  } else if (change.kind == kClear) {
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
  if (!op.actor || op.actor->empty()) op.actor = memory_audit::local_actor();
  ops.push_back(std::move(op));
  return ops;
}

// The applied marks of `ops`, saved with one write of the state. The change intents are the
// journal of these marks: an intent stays until its line is queued, and its publication marks
// it again, so no mutation journal is written first. A state that cannot be reconciled or saved
// is logged and the operations are sent all the same (their echo is then applied once more,
// which changes nothing).
void mark_applied(const fs::path& root, std::string_view entity_id,
                  std::span<const BrainOp> ops) {
  std::lock_guard held(state_mutex());
  auto state = reconcile_pending_state_in(root, entity_id);
  if (!state) {
    intent_logger()->warn("brain_sync: local ops of {} not marked applied: {}", entity_id,
                          state.error().message());
    return;
  }
  bool changed = false;
  for (const BrainOp& op : ops) changed |= note_applied(*state, op.op_id);
  if (!changed) return;
  if (auto saved = save_state_in(root, entity_id, std::move(*state)); !saved)
    intent_logger()->warn("brain_sync: local ops of {} not marked applied: {}", entity_id,
                          saved.error().message());
}

// An intent carries one operation ("op") or several of one change ("ops").
std::vector<BrainOp> ops_in(const ChangeIntent& intent) {
  std::vector<BrainOp> ops;
  if (auto many = intent.body.find("ops"); many != intent.body.end()) {
    ops.reserve(many->size());
    for (const nlohmann::json& op : *many) ops.push_back(json::from_value_or_throw<BrainOp>(op));
    return ops;
  }
  ops.push_back(json::from_value_or_throw<BrainOp>(intent.body.at("op")));
  return ops;
}

// What the entity's disk shows, read once for all its intents of a pass.
struct EntityDisk {
  fs::path root;
  std::string entity_id;
  std::unordered_set<std::string> item_ids;
  std::set<std::string> sources;  // the rows' source keys
  std::optional<types::ClientProfile> profile;
  fs::path documents;
  bool feed_empty = true;
  // Read when an operation first asks for them.
  std::optional<std::unordered_set<std::string>> edge_ids;
  std::optional<std::unordered_set<std::string>> decision_ids;
  std::optional<clients::DocIngestMap> ingested;
};

EntityDisk read_disk(const fs::path& root, std::string_view entity_id) {
  EntityDisk disk;
  disk.root = root;
  disk.entity_id = std::string(entity_id);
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

std::string payload_id(const BrainOp& op) {
  if (!op.payload || !op.payload->is_object()) return {};
  auto id = op.payload->find("id");
  return id != op.payload->end() && id->is_string() ? id->get<std::string>() : std::string();
}

template <class Record>
std::unordered_set<std::string> ids_of(const std::vector<Record>& records) {
  std::unordered_set<std::string> ids;
  for (const Record& record : records) ids.insert(record.id);
  return ids;
}

// Whether the change the operation carries is what the disk shows now.
bool on_disk(EntityDisk& disk, const BrainOp& op) {
  if (op.kind == kEdgeAdd) {
    if (!disk.edge_ids) disk.edge_ids = ids_of(brain_graph::load_edges_in(disk.root, disk.entity_id));
    const std::string id = payload_id(op);
    return !id.empty() && disk.edge_ids->contains(id);
  }
  if (op.kind == kDecisionAdd) {
    if (!disk.decision_ids)
      disk.decision_ids = ids_of(brain_graph::load_decisions_in(disk.root, disk.entity_id));
    const std::string id = payload_id(op);
    return !id.empty() && disk.decision_ids->contains(id);
  }
  if (op.kind == kIngestMark) {
    if (!disk.ingested) disk.ingested = clients::load_doc_ingest_in(disk.documents);
    auto at = disk.ingested->find(op.doc_name.value_or(""));
    return at != disk.ingested->end() && at->second == op.ingested_items.value_or(0);
  }
  if (op.kind == kMemoryAdd) return op.item && disk.item_ids.contains(op.item->id);
  if (op.kind == kFactSet) {
    if (!op.fact) return false;
    const types::ProfileFact* fact = fact_of(disk, op.fact->key);
    return fact && json::to_value(*fact) == json::to_value(*op.fact);
  }
  if (op.kind == kFactPin || op.kind == kFactUnpin) {
    const types::ProfileFact* fact = fact_of(disk, op.fact_key.value_or(""));
    return fact && fact->pinned == (op.kind == kFactPin);
  }
  if (op.kind == kFactDelete) return fact_of(disk, op.fact_key.value_or("")) == nullptr;
  if (op.kind == kOutcomeFlip) {
    if (op.item) return disk.item_ids.contains(op.item->id);
    return !disk.sources.contains(op.marker.value_or(""));
  }
  if (op.kind == kDocRemove) {
    for (const std::string& name : op.doc_names.value_or(std::vector<std::string>{})) {
      std::error_code ec;
      if (!fsutil::safe_segment(name) || fs::exists(disk.documents / name, ec) || ec) return false;
    }
    return true;
  }
  if (op.kind == kClear) return disk.feed_empty && disk.profile->facts.empty();
  return false;
}

// The SHA-256 of the entity's profile file as it is now; empty when there is none.
std::string profile_fingerprint(const fs::path& root, std::string_view entity_id) {
  auto text = fsutil::read_file_bytes(memory::client_dir_in(root, entity_id) /
                                      std::string(memory::kProfileFile));
  if (!text) {
    if (text.error().io_kind() == IoKind::NotFound) return {};
    throw text.error();
  }
  return hash::sha256_hex(*text);
}

// A clear stopped after the feed went and before the empty profile was saved leaves a brain that
// is neither the old nor the cleared one. When the profile is still the one the clear began
// with, the clear is finished here and sent; anything written since keeps it from being touched.
bool finish_stopped_clear(EntityDisk& disk, const ChangeIntent& intent, const BrainOp& op) {
  if (!disk.feed_empty || disk.profile->facts.empty()) return false;
  auto before = intent.body.find("profile_sha256");
  if (before == intent.body.end() || !before->is_string() || before->get<std::string>().empty())
    return false;
  if (profile_fingerprint(disk.root, disk.entity_id) != before->get<std::string>()) return false;
  auto cleared = memory::clear_brain_files_in(disk.root, disk.entity_id, memory::kClearReason,
                                              op.actor ? std::optional<std::string_view>(*op.actor)
                                                       : std::nullopt);
  if (!cleared) throw cleared.error();
  intent_logger()->info("brain_sync: finished the clear of {} that stopped part-way",
                        disk.entity_id);
  disk.profile = types::ClientProfile{};
  return true;
}

// The op ids of the entity's brain operations already in the workspace's outbox or in the file
// being sent.
std::set<std::string> queued_op_ids(std::string_view workspace_id) {
  std::set<std::string> ids;
  for (auto path : {sync::outbox_path(workspace_id), sync::sending_path(workspace_id)}) {
    if (!path) throw path.error();
    auto text = fsutil::read_file_bytes(*path);
    if (!text) {
      if (text.error().io_kind() == IoKind::NotFound) continue;
      throw text.error();
    }
    std::string_view rest = *text;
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
  std::expected<bool, AppError> publish(const ChangeIntent& intent) override {
    require_no_brain_lock("brain operation publication");
    // The configuration, the enqueue and its actor each ask for the settings: one read serves.
    const workspace::SettingsReuse one_read;
    try {
      const std::vector<BrainOp> ops = ops_in(intent);
      const std::optional<sync::SyncConfig> cfg = sync::config();
      if (!cfg) return false;
      mark_applied(fsutil::data_root(), intent.entity_id, ops);
      const std::string summary = intent.body.value("summary", "");
      if (ops.size() == 1)
        return sync::try_enqueue_under(*cfg, intent.workspace_id, kBrainOpEntity,
                                       intent.entity_id, "upsert", json::to_value(ops.front()),
                                       summary);
      std::vector<sync::PlannedChange> changes;
      changes.reserve(ops.size());
      for (const BrainOp& op : ops)
        changes.push_back({std::string(kBrainOpEntity), intent.entity_id, "upsert",
                           json::to_value(op), summary});
      return sync::try_enqueue_many(intent.workspace_id, changes);
    } catch (const AppError& e) {
      return std::unexpected(e);
    }
  }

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
        EntityDisk disk = read_disk(root, entity);
        std::vector<BrainOp> to_send;
        std::vector<std::size_t> sent_indexes;
        for (std::size_t i : indexes) {
          // An intent of several operations is published when any of them is sent or queued,
          // and dropped when none of them is on disk.
          bool published = false;
          for (BrainOp& op : ops_in(intents[i])) {
            if (in_outbox.contains(op.op_id)) {
              published = true;
            } else if (on_disk(disk, op) ||
                       (op.kind == kClear && finish_stopped_clear(disk, intents[i], op))) {
              to_send.push_back(std::move(op));
              sent_indexes.push_back(i);
            }
          }
          outcomes[i] = published ? Outcome::Published : Outcome::Dropped;
        }
        if (to_send.empty()) continue;
        mark_applied(root, entity, to_send);
        std::vector<sync::PlannedChange> changes;
        changes.reserve(to_send.size());
        for (std::size_t n = 0; n < to_send.size(); ++n)
          changes.push_back({std::string(kBrainOpEntity), entity, "upsert",
                             json::to_value(to_send[n]),
                             intents[sent_indexes[n]].body.value("summary", "")});
        // Until the lines are appended every intent with one to send waits.
        for (std::size_t i : sent_indexes) outcomes[i] = Outcome::Waiting;
        auto appended = sync::try_enqueue_many(workspace, changes);
        if (!appended) throw appended.error();
        if (*appended)
          for (std::size_t i : sent_indexes) outcomes[i] = Outcome::Published;
      } catch (const AppError& e) {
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

std::expected<change_intents::Prepared, AppError> prepare_brain_change(
    std::string_view entity_id, const memory::BrainChange& change) {
  const workspace::SettingsReuse one_read;
  if (!sync::config()) return change_intents::Prepared{};
  if (!fsutil::safe_segment(entity_id)) return change_intents::Prepared{};
  const std::optional<std::string> org = resolve_entity_org(entity_id);
  if (!org) return change_intents::Prepared{};
  std::vector<BrainOp> ops = ops_of(entity_id, change);
  if (ops.empty()) return change_intents::Prepared{};
  nlohmann::json body = nlohmann::json::object();
  if (ops.size() == 1) {
    body["op"] = json::to_value(ops.front());
  } else {
    nlohmann::json many = nlohmann::json::array();
    for (const BrainOp& op : ops) many.push_back(json::to_value(op));
    body["ops"] = std::move(many);
  }
  body["summary"] = std::string(summary_of(change.kind));
  if (change.kind == kClear) {
    try {
      body["profile_sha256"] = profile_fingerprint(fsutil::data_root(), entity_id);
    } catch (const AppError& e) {
      return std::unexpected(e);
    }
  }
  return change_intents::prepare(
      {.kind = std::string(kBrainOpIntent), .workspace_id = *org,
       .entity_id = std::string(entity_id), .body = std::move(body)});
}

void install_brain_op_publisher() {
  change_intents::install_publisher(kBrainOpIntent, std::make_shared<BrainOpPublisher>());
}

}  // namespace zorv::brain_sync
