#pragma once
// zorv::memory consolidation: the deterministic pass that folds a brain's near-duplicate memory
// items into one survivor each (carrying the folded items' provenance markers over) and trims
// the feed to the compaction cap, and the run after learning that paces it. Owns
// ".memory-consolidation-state.json" (compact JSON: items learned since the last run, the time
// of that run) in the entity's folder.
//
// consolidate and consolidation_entry_of are pure and may run on any thread. The state file is
// read, changed and written under the entity's brain_file_lock; maybe_consolidate_feed blocks on
// file access and on the entity's distillation lock.
// Failure: load_consolidation_state never fails (an unsafe id, a missing file or one that does
// not parse give the defaults; a present file that does not parse is moved to the quarantine
// first). save_consolidation_state answers the id check, Io and Json errors.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"
#include "types/memory_item.hpp"

namespace zorv::memory {

struct LearningContext;

inline constexpr std::string_view kConsolidationStateFile = ".memory-consolidation-state.json";
inline constexpr std::string_view kConsolidationReason = "consolidation";
inline constexpr std::string_view kConsolidatedEvent = "memory-consolidated";
// A run takes place once this many items were learned since the last one.
inline constexpr std::uint64_t kConsolidationThreshold = 10;

// One feed item as consolidation sees it; `pinned` items are never folded, never absorb others
// and never dropped by the cap.
struct ConsolidationEntry {
  std::string kind;
  std::string text;
  std::string created_at;  // compared byte-wise
  bool pinned = false;
  bool operator==(const ConsolidationEntry&) const = default;
};

// One step of a plan; an index is the entry's position in the list given to consolidate.
struct ConsolidationAction {
  struct Remove {
    std::size_t index = 0;
    bool operator==(const Remove&) const = default;
  };
  struct Rewrite {
    std::size_t index = 0;
    std::string text;
    bool operator==(const Rewrite&) const = default;
  };
  // A new item (fresh id, project "compacted"); consolidate never plans one.
  struct Add {
    std::string kind;
    std::string text;
    std::string created_at;
    bool operator==(const Add&) const = default;
  };
  std::variant<Remove, Rewrite, Add> step;
  bool operator==(const ConsolidationAction&) const = default;
};

struct ConsolidationState {
  std::uint64_t since = 0;  // items learned since the last run
  std::string last_run_at;  // RFC 3339 UTC with "+00:00"; empty before the first run
  bool operator==(const ConsolidationState&) const = default;
};

// kind, text and created_at copied; pinned when the item is not compactable.
ConsolidationEntry consolidation_entry_of(const types::MemoryItem& item);

// The plan for `entries` (in feed order) under `cap`: at most one Remove or Rewrite per index,
// ascending. Pure. Folding compares each unpinned pair of one kind by its normalised body and
// signature tokens (near-duplicates and related restatements; the newer or richer one survives
// with the other's markers appended); then, while more than `cap` entries would remain, the
// unpinned ones of the lowest signal, the oldest first, are removed.
std::vector<ConsolidationAction> consolidate(const std::vector<ConsolidationEntry>& entries,
                                             std::uint64_t cap);

// The defaults for an unsafe id, a missing file, or one that does not parse.
ConsolidationState load_consolidation_state(std::string_view entity_id);
// Writes both keys (creating the folder when missing).
[[nodiscard]] std::expected<void, AppError> save_consolidation_state(std::string_view entity_id,
                                                                     const ConsolidationState& state);

// The step that ends a learning run, run as one guarded step of `context`: adds `learned` to the
// entity's counter (inside an account write for `generation`) and, once it reaches
// kConsolidationThreshold, consolidates the feed: waits for the feed under the context's stop
// signal (the one point where the run is given up: "Learning stopped.", the counter kept),
// plans, snapshots the feed and writes the planned list in one rewrite inside an account write,
// synchronises the vector index, resets the counter, then logs and sends "memory-consolidated"
// when anything changed.
// The caller must not hold the entity's distillation lock. Errors: the guard's, the account
// boundary's, Client 404 "Memory of <id> not found" when the entity's folder is gone (nothing
// written), the state file's, the feed read, the snapshot and the feed write (the feed and the
// counter as they were, so that the next learning step runs it again).
[[nodiscard]] std::expected<void, AppError> maybe_consolidate_feed(const LearningContext& context,
                                                                   std::string_view entity_id,
                                                                   std::size_t learned,
                                                                   std::uint64_t generation);

}  // namespace zorv::memory

template <> struct zorv::json::Describe<zorv::memory::ConsolidationState> {
  using T = zorv::memory::ConsolidationState;
  static constexpr std::string_view name = "ConsolidationState";
  static constexpr auto fields = ::zorv::json::field_table(
      field("since", &T::since, KeyDefault()), field("last_run_at", &T::last_run_at, KeyDefault()));
};
