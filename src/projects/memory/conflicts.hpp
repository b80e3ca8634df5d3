#pragma once
// zorv::memory conflicts: proposals that settle a contradiction between a learned memory item
// and an older one. Owns ".memory-conflict-state.json" (the settled pair keys, newest 500) and
// ".memory-conflicts-pending.json" (at most 12 proposals, oldest first) in the entity's folder,
// both compact JSON; the identity of a pair; building a proposal from the model's verdict;
// queueing, dismissal and the proposal event.
//
// Locks: every read and every load-change-save of the two files holds the entity's
// brain_file_lock (distill_lock.hpp) for that cycle only, so that a proposal queued by learning
// and a dismissal or settling by a command never overwrite each other. Any thread; blocking.
// Failure: readers never fail (an unsafe id, a missing file or one that does not parse give the
// empty list); a present file that does not parse is first moved to the quarantine so that the
// next write cannot destroy it unseen. Writers answer the id check, Io and Json errors.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"
#include "types/memory_item.hpp"

namespace zorv::memory {

inline constexpr std::string_view kConflictStateFile = ".memory-conflict-state.json";
inline constexpr std::string_view kConflictsPendingFile = ".memory-conflicts-pending.json";
inline constexpr std::size_t kSettledConflictKeys = 500;
inline constexpr std::size_t kPendingConflictsCap = 12;

struct ConflictState {
  std::vector<std::string> settled;  // oldest first
  bool operator==(const ConflictState&) const = default;
};

struct PendingConflict {
  std::string client_id;
  std::string proposed_at;  // RFC 3339 UTC, "+00:00"
  std::string pair_key;
  std::string kind;
  std::string old_id;
  std::string old_text;
  std::string new_id;
  std::string new_text;
  std::string resolution;  // "keep_new" or "merge"
  std::string conflict_type;
  std::string summary;
  std::vector<std::string> removes;
  std::vector<types::MemoryItem> adds;
  bool operator==(const PendingConflict&) const = default;
};

// The model's verdict on a pair; the texts are empty when the reply lacks them.
struct ConflictVerdict {
  std::string recommended_resolution;
  std::string conflict_type;
  std::string summary;
  std::optional<std::string> merged_text;
  bool operator==(const ConflictVerdict&) const = default;
};

// 16 lower-case hex digits of SHA-256 over kind, 0, first, 0, second: each trimmed and lower-
// cased (Unicode), the two texts in byte order, so the key does not depend on their order.
std::string conflict_pair_key(std::string_view kind, std::string_view a, std::string_view b);

ConflictState load_conflict_state(std::string_view entity_id);
bool conflict_is_settled(std::string_view entity_id, std::string_view key);
// Appends the key unless settled already (then nothing is written), keeping the newest 500.
[[nodiscard]] std::expected<void, AppError> settle_conflict(std::string_view entity_id,
                                                            std::string_view key);

// "keep_new": the old item removed. "merge" with a merged text that is not blank: one new item
// of the new item's kind with the trimmed text. Anything else: no proposal.
std::optional<PendingConflict> conflict_proposal(std::string_view entity_id,
                                                 const types::MemoryItem& new_item,
                                                 const types::MemoryItem& old_item,
                                                 const ConflictVerdict& verdict,
                                                 std::string_view key, std::string_view now);

std::vector<PendingConflict> load_pending_conflicts(std::string_view entity_id);
// An empty list removes the file.
[[nodiscard]] std::expected<void, AppError> save_pending_conflicts(
    std::string_view entity_id, const std::vector<PendingConflict>& pending);
// False (nothing written) when the key is pending already or kPendingConflictsCap are pending.
[[nodiscard]] std::expected<bool, AppError> queue_pending_conflict(std::string_view entity_id,
                                                                   const PendingConflict& proposal);
// Drops every entry of the key, saves the list and settles the key (pending or not); true when
// an entry was dropped.
[[nodiscard]] std::expected<bool, AppError> dismiss_pending_conflict(std::string_view entity_id,
                                                                     std::string_view key);
// Takes the entry of the key out of the list as it stands now and saves the rest; the entry, or
// nothing (nothing written) when the key is not pending.
[[nodiscard]] std::expected<std::optional<PendingConflict>, AppError> take_pending_conflict(
    std::string_view entity_id, std::string_view key);

struct ConflictApplied {
  std::uint32_t removed = 0;
  std::uint32_t added = 0;
  bool operator==(const ConflictApplied&) const = default;
};
// Carries out the pending proposal of the key: waits for the feed lock, snapshots the feed
// ("conflict"; a failure is only a warning), removes `old_id` ("conflict") only while the feed
// still holds it with `old_text` (other ids are logged and left), appends the adds (each queued
// as a brain-sync add), releases the feed, synchronises the vector index, links `old_id` to each
// add ("CONTRADICTS") when something was removed, then takes the key out of the pending list as
// it stands now and settles it. A key that is not pending: {0, 0}, nothing written. Errors: the
// feed lock, the removal (the proposal stays pending), the list's save, the settling.
[[nodiscard]] std::expected<ConflictApplied, AppError> apply_pending_conflict(
    std::string_view entity_id, std::string_view key);

// "memory-conflict-proposed" {adds, client_id, kind, pair_key, proposed_at, removes} (counts for
// adds and removes) to every window; nothing when no emitter is installed.
void emit_conflict_proposed(const PendingConflict& proposal);

}  // namespace zorv::memory

template <> struct zorv::json::Describe<zorv::memory::ConflictState> {
  using T = zorv::memory::ConflictState;
  static constexpr std::string_view name = "ConflictState";
  static constexpr auto fields =
      ::zorv::json::field_table(field("settled", &T::settled, KeyDefault()));
};

template <> struct zorv::json::Describe<zorv::memory::PendingConflict> {
  using T = zorv::memory::PendingConflict;
  static constexpr std::string_view name = "PendingConflict";
  static constexpr auto fields = ::zorv::json::field_table(
      field("client_id", &T::client_id), field("proposed_at", &T::proposed_at),
      field("pair_key", &T::pair_key), field("kind", &T::kind), field("old_id", &T::old_id),
      field("old_text", &T::old_text), field("new_id", &T::new_id),
      field("new_text", &T::new_text), field("resolution", &T::resolution),
      field("conflict_type", &T::conflict_type), field("summary", &T::summary),
      field("removes", &T::removes), field("adds", &T::adds));
};
