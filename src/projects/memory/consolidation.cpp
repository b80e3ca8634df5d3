#include "memory/consolidation.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "memory/brain_events.hpp"
#include "memory/brain_record.hpp"
#include "memory/compaction.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/learning_context.hpp"
#include "memory/memory_text.hpp"
#include "memory/revisions.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::memory {

namespace fs = std::filesystem;
using types::MemoryItem;

namespace {

// ---- Planning ----------------------------------------------------------------------------------
// The plan is the one the pairwise walk over every (i, j) of a kind gives, but each text is
// normalised and tokenised once, and an anchor is compared only with the later entries that
// can relate to it at all: those sharing a token with it (found through posting lists, which
// also count the shared tokens) or a normalised body. Every other pair is unrelated, so
// leaving it out changes nothing.

enum class Relation { Unrelated, Duplicate, Related };

struct Prepared {
  std::string body;                 // normalize_body of the stored text
  std::vector<std::uint32_t> tokens;  // distinct signature tokens, interned
  bool consumed = false;
  std::optional<std::string> merged;
};

// 10·S ≥ 9·m: duplicate; S ≥ 2 and 2·S ≥ m: related.
Relation relation_of(const Prepared& a, const Prepared& b, std::size_t shared) {
  if (a.body.empty() || b.body.empty()) return Relation::Unrelated;
  if (a.body == b.body) return Relation::Duplicate;
  if (a.tokens.empty() || b.tokens.empty()) return Relation::Unrelated;
  const std::size_t m = std::min(a.tokens.size(), b.tokens.size());
  if (10 * shared >= 9 * m) return Relation::Duplicate;
  if (shared >= 2 && 2 * shared >= m) return Relation::Related;
  return Relation::Unrelated;
}

const std::string& current_text(const ConsolidationEntry& entry, const Prepared& p) {
  return p.merged ? *p.merged : entry.text;
}

// The keeper takes the other's markers it does not carry yet, each after one space.
void carry_markers(const ConsolidationEntry& keeper_entry, Prepared& keeper,
                   const ConsolidationEntry& other_entry, const Prepared& other) {
  std::string text = current_text(keeper_entry, keeper);
  std::vector<std::string> markers = provenance_markers(text);
  for (std::string& marker : provenance_markers(current_text(other_entry, other))) {
    if (std::ranges::find(markers, marker) != markers.end()) continue;
    text.resize(text::trim_end(text).size());
    text += ' ';
    text += marker;
    markers.push_back(std::move(marker));
  }
  if (text != keeper_entry.text) keeper.merged = std::move(text);
}

class Planner {
 public:
  explicit Planner(const std::vector<ConsolidationEntry>& entries)
      : entries_(entries), prepared_(entries.size()), shared_(entries.size(), 0) {}

  std::vector<ConsolidationAction> plan(std::uint64_t cap) {
    prepare();
    for (const std::vector<std::size_t>& group : kind_groups()) fold(group);
    trim_to(cap);
    std::vector<ConsolidationAction> actions;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      if (prepared_[k].consumed) {
        actions.push_back({ConsolidationAction::Remove{k}});
      } else if (prepared_[k].merged) {
        actions.push_back({ConsolidationAction::Rewrite{k, *prepared_[k].merged}});
      }
    }
    return actions;
  }

 private:
  void prepare() {
    std::unordered_map<std::string, std::uint32_t> interned;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      if (entries_[k].pinned) continue;
      Prepared& p = prepared_[k];
      p.body = normalize_body(entries_[k].text);
      for (const std::string& token : sig_tokens(body_without_markers(entries_[k].text))) {
        const auto [at, added] =
            interned.try_emplace(token, static_cast<std::uint32_t>(interned.size()));
        p.tokens.push_back(at->second);
      }
    }
    postings_.resize(interned.size());
    cursor_.assign(interned.size(), 0);
  }

  // The unpinned entries of each kind, in feed order; kinds compared exactly.
  std::vector<std::vector<std::size_t>> kind_groups() const {
    std::unordered_map<std::string_view, std::size_t> group_of;
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      if (entries_[k].pinned) continue;
      const auto [at, added] = group_of.try_emplace(entries_[k].kind, groups.size());
      if (added) groups.emplace_back();
      groups[at->second].push_back(k);
    }
    return groups;
  }

  void fold(const std::vector<std::size_t>& group) {
    // Posting lists of this group (ascending entry indexes) and entries by body.
    std::vector<std::uint32_t> used_tokens;
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_body;
    for (std::size_t k : group) {
      for (std::uint32_t t : prepared_[k].tokens) {
        if (postings_[t].empty()) used_tokens.push_back(t);
        postings_[t].push_back(k);
      }
      if (!prepared_[k].body.empty()) by_body[prepared_[k].body].push_back(k);
    }

    std::vector<std::size_t> candidates;
    for (std::size_t i : group) {
      if (prepared_[i].consumed) continue;
      candidates.clear();
      for (std::uint32_t t : prepared_[i].tokens) {
        const std::vector<std::size_t>& list = postings_[t];
        // Anchors ascend, so what lies at or before this one is never a candidate again.
        std::size_t& from = cursor_[t];
        while (from < list.size() && list[from] <= i) ++from;
        for (std::size_t at = from; at < list.size(); ++at) {
          const std::size_t j = list[at];
          if (prepared_[j].consumed) continue;
          if (shared_[j]++ == 0) candidates.push_back(j);
        }
      }
      if (!prepared_[i].body.empty()) {
        for (std::size_t j : by_body[prepared_[i].body]) {
          if (j > i && !prepared_[j].consumed && shared_[j] == 0) {
            candidates.push_back(j);
            shared_[j] = kBodyOnly;
          }
        }
      }
      std::ranges::sort(candidates);
      bool anchor_folded = false;
      for (std::size_t j : candidates) {
        const std::size_t shared = shared_[j] == kBodyOnly ? 0 : shared_[j];
        shared_[j] = 0;
        if (anchor_folded || prepared_[j].consumed) continue;
        anchor_folded = fold_pair(i, j, shared);
      }
    }
    for (std::uint32_t t : used_tokens) {
      postings_[t].clear();
      cursor_[t] = 0;
    }
  }

  // Folds j into i or i into j; true when i was the one folded.
  bool fold_pair(std::size_t i, std::size_t j, std::size_t shared) {
    Prepared& pi = prepared_[i];
    Prepared& pj = prepared_[j];
    const Relation relation = relation_of(pi, pj, shared);
    if (relation == Relation::Unrelated) return false;
    const bool j_newer = entries_[j].created_at >= entries_[i].created_at;
    const bool j_keeps = relation == Relation::Duplicate
                             ? pj.tokens.size() > pi.tokens.size() ||
                                   (pj.tokens.size() == pi.tokens.size() && j_newer)
                             : j_newer;
    const std::size_t keeper = j_keeps ? j : i;
    const std::size_t other = j_keeps ? i : j;
    carry_markers(entries_[keeper], prepared_[keeper], entries_[other], prepared_[other]);
    prepared_[other].consumed = true;
    return other == i;
  }

  void trim_to(std::uint64_t cap) {
    std::size_t remaining = 0;
    std::vector<std::size_t> candidates;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      if (prepared_[k].consumed) continue;
      ++remaining;
      if (!entries_[k].pinned) candidates.push_back(k);
    }
    if (remaining <= cap) return;
    std::vector<float> weight(entries_.size(), 0.0F);
    for (std::size_t k : candidates) weight[k] = signal_of(entries_[k].kind, entries_[k].text.size());
    const auto weaker = [&](std::size_t a, std::size_t b) {
      if (weight[a] != weight[b]) return weight[a] < weight[b];
      if (entries_[a].created_at != entries_[b].created_at)
        return entries_[a].created_at < entries_[b].created_at;
      return a < b;
    };
    const std::size_t drop = std::min<std::size_t>(remaining - cap, candidates.size());
    std::ranges::partial_sort(candidates, candidates.begin() + static_cast<std::ptrdiff_t>(drop),
                              weaker);
    for (std::size_t d = 0; d < drop; ++d) prepared_[candidates[d]].consumed = true;
  }

  // Marks a candidate found through its body alone (no shared token).
  static constexpr std::uint32_t kBodyOnly = 0xFFFFFFFFU;

  const std::vector<ConsolidationEntry>& entries_;
  std::vector<Prepared> prepared_;
  std::vector<std::uint32_t> shared_;  // shared tokens of each candidate with the anchor
  std::vector<std::vector<std::size_t>> postings_;  // of the group being folded
  std::vector<std::size_t> cursor_;                  // per token: first posting after the anchor
};

// ---- The state file ----------------------------------------------------------------------------

ConsolidationState consolidation_state_locked(const fs::path& dir) {
  return read_brain_record<ConsolidationState>(dir / kConsolidationStateFile)
      .value_or(ConsolidationState{});
}

std::expected<void, AppError> save_consolidation_state_locked(const fs::path& dir,
                                                              const ConsolidationState& state) {
  return fsutil::write_atomic(dir / kConsolidationStateFile, json::to_compact(state));
}

// ---- The run -----------------------------------------------------------------------------------

// What one run changed: removed rows (rewrites not counted), rewritten rows, added rows.
struct ConsolidationCounts {
  std::uint32_t removed = 0;
  std::uint32_t updated = 0;
  std::uint32_t added = 0;
  bool operator==(const ConsolidationCounts&) const = default;
};

// Adds `learned` to the counter; the counter after it.
std::expected<std::uint64_t, AppError> count_learned(std::string_view entity_id,
                                                     std::size_t learned,
                                                     std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  auto dir = existing_entity_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::lock_guard lock(*brain_file_lock(entity_id));
  ConsolidationState state = consolidation_state_locked(*dir);
  if (learned == 0) return state.since;  // nothing to count: no durable write
  state.since += learned;
  if (auto saved = save_consolidation_state_locked(*dir, state); !saved)
    return std::unexpected(std::move(saved.error()));
  return state.since;
}

// The held list with the plan applied: removed rows out, rewritten rows last (with their ids,
// in plan order); how many held rows the plan took out.
std::pair<std::vector<MemoryItem>, std::uint32_t> planned_feed(
    const std::vector<MemoryItem>& held, const std::vector<ConsolidationAction>& plan,
    std::vector<MemoryItem>& rewritten) {
  std::unordered_set<std::string_view> leaving;
  for (const ConsolidationAction& action : plan) {
    if (const auto* remove = std::get_if<ConsolidationAction::Remove>(&action.step)) {
      leaving.insert(held[remove->index].id);
    } else if (const auto* rewrite = std::get_if<ConsolidationAction::Rewrite>(&action.step)) {
      MemoryItem copy = held[rewrite->index];
      copy.text = rewrite->text;
      leaving.insert(held[rewrite->index].id);
      rewritten.push_back(std::move(copy));
    }
  }
  std::vector<MemoryItem> out;
  out.reserve(held.size() + rewritten.size());
  std::uint32_t taken_out = 0;
  for (const MemoryItem& item : held) {
    if (leaving.contains(item.id)) {
      ++taken_out;
    } else {
      out.push_back(item);
    }
  }
  out.insert(out.end(), rewritten.begin(), rewritten.end());
  return {std::move(out), taken_out};
}

// Steps after the counter reached the threshold; `stop` ends the wait for the feed.
std::expected<void, AppError> consolidation_run(std::string_view entity_id,
                                                std::uint64_t generation, const CancelToken& stop) {
  ConsolidationCounts counts;
  bool written = false;
  {
    auto feed = lock_memory_feed_until(entity_id, stop);
    if (!feed) return std::unexpected(std::move(feed.error()));
    std::vector<ConsolidationEntry> entries;
    entries.reserve(feed->items().size());
    for (const MemoryItem& item : feed->items()) entries.push_back(consolidation_entry_of(item));
    std::uint64_t cap = 0;
    {
      auto write = account_boundary::begin_write(generation);
      if (!write) return std::unexpected(std::move(write.error()));
      cap = compaction_cap(entity_id);
    }
    const std::vector<ConsolidationAction> plan = consolidate(entries, cap);
    if (!plan.empty()) {
      std::vector<MemoryItem> rewritten;
      auto [next, taken_out] = planned_feed(feed->items(), plan, rewritten);
      // One write of the whole list: a kill leaves the old feed or the planned one, and no
      // row is lost between a removal and its re-append.
      auto write = account_boundary::begin_write(generation);
      if (!write) return std::unexpected(std::move(write.error()));
      if (auto snap = snapshot_before_write(entity_id, kFeedStore, kConsolidationReason); !snap)
        return std::unexpected(std::move(snap.error()));
      if (auto rewrote = feed->rewrite(next, kConsolidationReason); !rewrote)
        return std::unexpected(std::move(rewrote.error()));
      written = true;
      // Rows another writer removed meanwhile are not brought back: count what was written.
      std::unordered_set<std::string_view> written_ids;
      for (const MemoryItem& item : feed->items()) written_ids.insert(item.id);
      for (const MemoryItem& item : rewritten)
        if (written_ids.contains(item.id)) ++counts.updated;
      counts.removed = taken_out > counts.updated ? taken_out - counts.updated : 0;
    }
  }
  if (written) sync_vector_index(entity_id);
  {
    auto write = account_boundary::begin_write(generation);
    if (!write) return std::unexpected(std::move(write.error()));
    auto dir = existing_entity_dir(entity_id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    std::lock_guard lock(*brain_file_lock(entity_id));
    if (auto saved = save_consolidation_state_locked(*dir, {0, timefmt::now_rfc3339()}); !saved)
      return std::unexpected(std::move(saved.error()));
  }
  if (counts == ConsolidationCounts{}) return {};
  log::logger(kMemoryLogTarget)
      ->info("Consolidated brain {}: -{} ~{} +{}", entity_id, counts.removed, counts.updated,
             counts.added);
  nlohmann::json payload = nlohmann::json::object();
  payload["added"] = counts.added;
  payload["client_id"] = std::string(entity_id);
  payload["removed"] = counts.removed;
  payload["updated"] = counts.updated;
  (void)emit_brain_event(kConsolidatedEvent, payload);
  return {};
}

}  // namespace

ConsolidationEntry consolidation_entry_of(const MemoryItem& item) {
  return {item.kind, item.text, item.created_at, !is_compactable(item)};
}

std::vector<ConsolidationAction> consolidate(const std::vector<ConsolidationEntry>& entries,
                                             std::uint64_t cap) {
  return Planner(entries).plan(cap);
}

ConsolidationState load_consolidation_state(std::string_view entity_id) {
  auto dir = client_dir(entity_id);
  if (!dir) return {};
  std::lock_guard lock(*brain_file_lock(entity_id));
  return consolidation_state_locked(*dir);
}

std::expected<void, AppError> save_consolidation_state(std::string_view entity_id,
                                                       const ConsolidationState& state) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::lock_guard lock(*brain_file_lock(entity_id));
  return save_consolidation_state_locked(*dir, state);
}

std::expected<void, AppError> maybe_consolidate_feed(const LearningContext& context,
                                                     std::string_view entity_id,
                                                     std::size_t learned,
                                                     std::uint64_t generation) {
  return context.guarded([&](const CancelToken& stop) -> std::expected<void, AppError> {
    auto since = count_learned(entity_id, learned, generation);
    if (!since) return std::unexpected(std::move(since.error()));
    if (*since < kConsolidationThreshold) return {};
    return consolidation_run(entity_id, generation, stop);
  });
}

}  // namespace zorv::memory
