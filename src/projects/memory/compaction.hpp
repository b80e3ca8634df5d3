#pragma once
// zorv::memory compaction: the compaction proposal of a brain entity and the cap that triggers
// it. Owns ".memory-compaction-state.json" (the stored cap) and ".memory-compaction-pending.json"
// (at most one proposal) in the entity's folder, both compact JSON; which feed items may be
// condensed; the model's condensed items; dismissal (the cap moves past the current count) and
// applying a proposal to a held feed.
//
// Locks: every read and every load-change-save of the two files holds the entity's
// brain_file_lock (distill_lock.hpp) for that cycle only; apply_pending_compaction runs on a feed
// the caller holds through lock_memory_feed and takes the revision snapshot and the feed write
// outside brain_file_lock. Any thread; all functions block on file access.
// Failure: readers never fail (an unsafe id, a missing file or one that does not parse give the
// default); a present file that does not parse is first moved to the quarantine so that the
// next write cannot destroy it unseen. Writers answer the id check, Io and Json errors.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/json.hpp"
#include "types/memory_item.hpp"

namespace zorv::memory {

class MemoryFeed;

inline constexpr std::string_view kCompactionStateFile = ".memory-compaction-state.json";
inline constexpr std::string_view kCompactionPendingFile = ".memory-compaction-pending.json";
// The default cap and its floor.
inline constexpr std::uint64_t kCompactionCapFloor = 50;
// How far past max(count, cap) a dismissal moves the cap.
inline constexpr std::uint64_t kCompactionDismissStep = 25;
inline constexpr std::size_t kCompactionPreviewTexts = 8;
inline constexpr std::string_view kCompactedProject = "compacted";
inline constexpr std::string_view kCompactionReason = "compaction";

struct CompactionState {
  std::uint64_t cap = 0;  // a missing key reads as 0
  bool operator==(const CompactionState&) const = default;
};

struct PendingCompaction {
  std::string client_id;
  std::string proposed_at;  // RFC 3339 UTC, "+00:00"
  std::vector<std::string> removes;
  std::vector<std::string> removed_preview;  // texts of the first kCompactionPreviewTexts removes
  std::vector<types::MemoryItem> adds;
  bool operator==(const PendingCompaction&) const = default;
};

// The cap in force: the stored cap when above kCompactionCapFloor, else the floor. Never fails.
std::uint64_t compaction_cap(std::string_view entity_id);
// Stores max(cap, kCompactionCapFloor).
[[nodiscard]] std::expected<void, AppError> set_compaction_cap(std::string_view entity_id,
                                                               std::uint64_t cap);

// Not identity (any ASCII case), not exactly "approved", "rejected" or "reference", no
// source chat, and a project id that is not blank.
bool is_compactable(const types::MemoryItem& item);
std::size_t count_compactable(const std::vector<types::MemoryItem>& items);

// The model's condensed items as MemoryItems of the entity (fresh ids, project "compacted",
// created at `now`): objects whose `text` is a string, in order, the kind normalised or "notes".
// Nothing unless at least one was built and fewer than compactable / 2.
std::optional<std::vector<types::MemoryItem>> compaction_adds(
    const std::vector<nlohmann::json>& values, std::size_t compactable, std::string_view entity_id,
    std::string_view now);

// The proposal that learning stores: every compactable item of `feed` removed, the first texts
// previewed.
PendingCompaction compaction_proposal(std::string_view entity_id,
                                      const std::vector<types::MemoryItem>& feed,
                                      std::vector<types::MemoryItem> adds, std::string proposed_at);

// Nothing for an unsafe id, a missing file, or one that lacks a required key or does not parse.
std::optional<PendingCompaction> load_pending_compaction(std::string_view entity_id);
// Replaces any earlier proposal.
[[nodiscard]] std::expected<void, AppError> save_pending_compaction(
    std::string_view entity_id, const PendingCompaction& proposal);
// Succeeds when there is no file; otherwise removes it and flushes the folder.
[[nodiscard]] std::expected<void, AppError> clear_pending_compaction(std::string_view entity_id);
// No proposal: the cap in force, nothing written. Otherwise clears the proposal and stores (and
// answers) max(compactable items of `feed`, cap) + kCompactionDismissStep; a failed clear
// leaves the cap as it was. One hold of brain_file_lock for the whole cycle.
[[nodiscard]] std::expected<std::uint64_t, AppError> dismiss_pending_compaction(
    std::string_view entity_id, const std::vector<types::MemoryItem>& feed);

// "memory-compaction-proposed" {adds, client_id, preview, proposed_at, removes} (counts for adds
// and removes) to every window; nothing when no emitter is installed.
void emit_compaction_proposed(const PendingCompaction& proposal);

struct CompactionApplied {
  std::uint32_t removed = 0;
  std::uint32_t added = 0;
  bool operator==(const CompactionApplied&) const = default;
};
// Applies the pending proposal to the held feed: a feed snapshot ("compaction"), its removes
// dropped and its new adds appended in one write, the cap back to the floor, the proposal
// cleared; then the feed is released and the vector index synchronised. No proposal: {0, 0},
// nothing touched. An error before the clear leaves the proposal pending; applying again after
// an interruption removes and adds nothing new and completes.
[[nodiscard]] std::expected<CompactionApplied, AppError> apply_pending_compaction(
    MemoryFeed&& feed);

}  // namespace zorv::memory

template <> struct zorv::json::Describe<zorv::memory::CompactionState> {
  using T = zorv::memory::CompactionState;
  static constexpr std::string_view name = "CompactionState";
  static constexpr auto fields = ::zorv::json::field_table(field("cap", &T::cap, KeyDefault()));
};

template <> struct zorv::json::Describe<zorv::memory::PendingCompaction> {
  using T = zorv::memory::PendingCompaction;
  static constexpr std::string_view name = "PendingCompaction";
  static constexpr auto fields = ::zorv::json::field_table(
      field("client_id", &T::client_id), field("proposed_at", &T::proposed_at),
      field("removes", &T::removes), field("removed_preview", &T::removed_preview, Default()),
      field("adds", &T::adds));
};
