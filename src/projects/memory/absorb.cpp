// MemoryEngine::absorb_items: learned items written into an entity's brain, then the conflict
// and compaction proposals they call for.
#include "memory/absorb.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "llm/client.hpp"
#include "memory/brain_ops.hpp"
#include "memory/compaction.hpp"
#include "memory/distill.hpp"
#include "memory/entity_files.hpp"
#include "memory/engine.hpp"
#include "memory/feed.hpp"
#include "memory/learning_context.hpp"
#include "memory/memory_text.hpp"
#include "memory/profile.hpp"
#include "memory/reconcile.hpp"
#include "memory/revisions.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::memory {

namespace {

using AbsorbJson = nlohmann::json;

constexpr std::string_view kDistillReason = "distill";
// Plain items written together when no embedding is stored for each.
constexpr std::size_t kAbsorbBatch = 512;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string reply_string(const AbsorbJson& reply, const char* key) {
  const auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Opens and at once releases an account write: the generation is still the run's.
std::expected<void, AppError> still_the_account(const LearningContext& context) {
  auto write = account_boundary::begin_write(context.account_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  return {};
}

std::optional<std::vector<types::MemoryItem>> feed_now(const LearningContext& context,
                                                       std::string_view entity_id) {
  if (!context.check_current()) return std::nullopt;
  auto write = account_boundary::begin_write(context.account_generation);
  if (!write) return std::nullopt;
  auto feed = read_memory_feed(entity_id);
  if (!feed) return std::nullopt;
  return std::move(*feed);
}

// Failed snapshots are warnings; only the account boundary's refusal is answered.
std::expected<void, AppError> take_snapshots(const LearningContext& context,
                                             std::string_view entity_id) {
  auto write = account_boundary::begin_write(context.account_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  for (const MemoryStore store : {kFeedStore, kProfileStore}) {
    auto snap = snapshot_before_write_in(fsutil::data_root(), entity_id, store, kDistillReason);
    if (!snap)
      log::logger(kMemoryLogTarget)
          ->warn("memory revision snapshot failed for {}: {}", entity_id, snap.error().what());
  }
  return {};
}

}  // namespace

bool is_identity_item(const types::MemoryItem& item) {
  return item.project_id.empty() && ascii_iequals(item.kind, "identity");
}

std::string compaction_user_message(const std::vector<types::MemoryItem>& compactable) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const types::MemoryItem& item : compactable)
    rows.push_back(nlohmann::ordered_json{{"kind", item.kind}, {"text", item.text}});
  std::string out = "Summarize these ";
  out += std::to_string(compactable.size());
  out += " memory items into denser facts:\n\n";
  out += json::dump_pretty(rows);
  return out;
}

ConflictVerdict conflict_verdict_of(const AbsorbJson& reply) {
  ConflictVerdict verdict;
  if (!reply.is_object()) return verdict;
  verdict.recommended_resolution = reply_string(reply, "recommended_resolution");
  verdict.conflict_type = reply_string(reply, "conflict_type");
  verdict.summary = reply_string(reply, "summary");
  if (const auto it = reply.find("merged_text"); it != reply.end() && it->is_string())
    verdict.merged_text = it->get<std::string>();
  return verdict;
}

std::expected<void, AppError> MemoryEngine::absorb_items(
    std::string_view credential, std::string_view entity_id,
    const std::vector<types::MemoryItem>& learned, const LearningContext& context) const {
  const auto log = log::logger(kMemoryLogTarget);
  if (auto ok = context.check_current(); !ok) return ok;

  // The model wrote the texts: cut to what the feed keeps, never refused.
  std::vector<types::MemoryItem> items = learned;
  for (types::MemoryItem& item : items) item.text = cut_memory_text(item.text);

  if (!items.empty()) {
    if (auto dir = existing_entity_dir(entity_id); !dir) return std::unexpected(std::move(dir.error()));
    if (auto ok = take_snapshots(context, entity_id); !ok) return ok;
  }

  const std::shared_ptr<const llm::LlmClient> client = llm_client();
  // With no embedding to store for each row, plain items go in batches: one feed write and the
  // operations of the batch under one account write, the run checked between batches.
  const bool embeds = context.embedding_route && client;
  for (std::size_t next = 0; next < items.size();) {
    if (!embeds && !is_identity_item(items[next])) {
      std::size_t end = next;
      while (end < items.size() && end - next < kAbsorbBatch && !is_identity_item(items[end])) ++end;
      const std::span<const types::MemoryItem> batch(items.data() + next, end - next);
      {
        auto write = account_boundary::begin_write(context.account_generation);
        if (!write) return std::unexpected(std::move(write.error()));
        // The batch's operations are recorded before its rows are written.
        const std::shared_ptr<BrainOps> ops = brain_ops();
        const BrainChange change{.kind = "memory_add",
                                 .items = std::vector<types::MemoryItem>(batch.begin(), batch.end())};
        auto prepared = ops->prepare_change(entity_id, change);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        const AppendedItems appended = append_memory_items_silent(entity_id, batch);
        if (appended.written == batch.size()) {
          ops->publish_change(entity_id, change, std::move(*prepared));
        } else if (*prepared) {
          prepared->withdraw();  // what was stored is sent, the rest is not
        } else {
          for (std::size_t k = 0; k < appended.written; ++k) ops->op_memory_add(entity_id, batch[k]);
        }
        // Not stored, so not queued either.
        for (std::size_t k = appended.written; k < batch.size(); ++k)
          log->warn("memory append failed for {}: {}", entity_id, appended.error->what());
      }
      if (auto ok = context.check_current(); !ok) return ok;
      if (auto ok = still_the_account(context); !ok) return ok;
      next = end;
      continue;
    }
    const types::MemoryItem& item = items[next++];
    std::optional<types::MemoryItem> row;
    {
      auto write = account_boundary::begin_write(context.account_generation);
      if (!write) return std::unexpected(std::move(write.error()));
      if (is_identity_item(item)) {
        auto identity = upsert_identity(entity_id, item.text, "auto");
        if (!identity) {
          log->warn("identity upsert failed for {}: {}", entity_id, identity.error().what());
          continue;
        }
        row = std::move(*identity);
      } else {
        const std::shared_ptr<BrainOps> ops = brain_ops();
        const BrainChange change{.kind = "memory_add", .item = item};
        auto prepared = ops->prepare_change(entity_id, change);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        if (auto appended = append_memory_item_silent(entity_id, item); appended) {
          ops->publish_change(entity_id, change, std::move(*prepared));
          row = item;
        } else {
          prepared->withdraw();
          // Not stored, so not indexed either: an index entry would point at no row.
          log->warn("memory append failed for {}: {}", entity_id, appended.error().what());
        }
      }
    }
    if (row && context.embedding_route && client) {
      const vectordb::LearningEmbeddingRoute& route = *context.embedding_route;
      (void)context.guarded([&](const CancelToken& stop) -> std::expected<void, AppError> {
        return route.add_entry(*client, entity_id, row->id, row->text, row->kind,
                               signal_of(row->kind, row->text.size()), context.account_generation,
                               stop);
      });
    }
    if (auto ok = context.check_current(); !ok) return ok;
    if (auto ok = still_the_account(context); !ok) return ok;
  }

  if (!items.empty()) {
    auto write = account_boundary::begin_write(context.account_generation);
    if (!write) return std::unexpected(std::move(write.error()));
    (void)reconcile_profile(entity_id, items);
  }

  if (!items.empty()) detect_conflicts(credential, entity_id, items, context);

  if (auto ok = context.check_current(); !ok) return ok;
  propose_compaction(credential, entity_id, context);
  return context.check_current();
}

void MemoryEngine::detect_conflicts(std::string_view credential, std::string_view entity_id,
                                    const std::vector<types::MemoryItem>& items,
                                    const LearningContext& context) const {
  const std::optional<std::vector<types::MemoryItem>> feed = feed_now(context, entity_id);
  if (!feed) return;
  // The feed's rows of each kind in feed order, built once: an item's partner is the first row
  // of its kind with another id and another text.
  std::unordered_map<std::string_view, std::vector<const types::MemoryItem*>> by_kind;
  for (const types::MemoryItem& row : *feed) by_kind[row.kind].push_back(&row);
  std::size_t calls = 0;
  for (std::size_t p = 0; p < items.size(); ++p) {
    const types::MemoryItem& item = items[p];
    const types::MemoryItem* partner = nullptr;
    if (auto rows = by_kind.find(item.kind); rows != by_kind.end()) {
      for (const types::MemoryItem* row : rows->second) {
        if (row->id != item.id && row->text != item.text) {
          partner = row;
          break;
        }
      }
    }
    if (!partner) continue;
    const std::string key = conflict_pair_key(item.kind, partner->text, item.text);
    {
      auto write = account_boundary::begin_write(context.account_generation);
      if (!write) return;
      if (conflict_is_settled(entity_id, key)) continue;
      const std::vector<PendingConflict> pending = load_pending_conflicts(entity_id);
      if (std::any_of(pending.begin(), pending.end(),
                      [&](const PendingConflict& c) { return c.pair_key == key; }))
        continue;
    }
    if (calls == kMaxConflictCallsPerAbsorb) {
      log::logger(kMemoryLogTarget)
          ->info("Conflict detection for client {} ended after {} model calls; {} later items not "
                 "examined",
                 entity_id, calls, items.size() - p);
      return;
    }
    ++calls;
    std::vector<AbsorbJson> messages;
    messages.push_back(AbsorbJson{{"role", "user"}, {"content", kConflictUserMessage}});
    auto reply = learning_chat(std::move(messages), context, credential, kLearningConflictPurpose,
                               conflict_system_text(partner->text, item.text, item.kind),
                               static_cast<std::uint32_t>(p));
    if (!reply) return;
    auto write = account_boundary::begin_write(context.account_generation);
    if (!write) return;
    const AbsorbJson parsed = json::parse_outside_or_discarded(reply->content);
    if (parsed.is_discarded()) continue;
    const ConflictVerdict verdict = conflict_verdict_of(parsed);
    const std::optional<PendingConflict> proposal =
        conflict_proposal(entity_id, item, *partner, verdict, key, timefmt::now_rfc3339());
    if (!proposal) continue;
    auto queued = queue_pending_conflict(entity_id, *proposal);
    if (!queued) return;
    if (*queued) {
      log::logger(kMemoryLogTarget)
          ->info("Proposed memory conflict {} ({}) for client {} — awaiting the user", key,
                 proposal->resolution, entity_id);
      emit_conflict_proposed(*proposal);
    }
  }
}

void MemoryEngine::propose_compaction(std::string_view credential, std::string_view entity_id,
                                      const LearningContext& context) const {
  const std::optional<std::vector<types::MemoryItem>> feed = feed_now(context, entity_id);
  if (!feed) return;
  std::vector<types::MemoryItem> compactable;
  for (const types::MemoryItem& row : *feed)
    if (is_compactable(row)) compactable.push_back(row);
  {
    auto write = account_boundary::begin_write(context.account_generation);
    if (!write) return;
    if (compactable.size() < compaction_cap(entity_id)) return;
    if (load_pending_compaction(entity_id)) return;
  }
  std::vector<AbsorbJson> messages;
  messages.push_back(AbsorbJson{{"role", "user"}, {"content", compaction_user_message(compactable)}});
  auto reply = learning_chat(std::move(messages), context, credential, kLearningCompactionPurpose,
                             kCompactionSystemText, 0);
  if (!reply) return;
  auto write = account_boundary::begin_write(context.account_generation);
  if (!write) return;
  const AbsorbJson parsed = json::parse_outside_or_discarded(text::trim(reply->content));
  std::vector<AbsorbJson> values;
  if (parsed.is_array()) values.assign(parsed.begin(), parsed.end());
  const std::string now = timefmt::now_rfc3339();
  std::optional<std::vector<types::MemoryItem>> adds =
      compaction_adds(values, compactable.size(), entity_id, now);
  if (!adds) return;
  const std::size_t added = adds->size();
  const PendingCompaction proposal = compaction_proposal(entity_id, *feed, std::move(*adds), now);
  if (!save_pending_compaction(entity_id, proposal)) return;
  log::logger(kMemoryLogTarget)
      ->info("Proposed compaction of {} memory items into {} for client {} — awaiting the user",
             proposal.removes.size(), added, entity_id);
  emit_compaction_proposed(proposal);
}

}  // namespace zorv::memory
