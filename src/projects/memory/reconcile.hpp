#pragma once
// zorv::memory reconcile: folding memory items into an entity's profile facts, the fact cap that
// keeps a profile to kFactCap facts by pin, trust, recency and variety of topic, and the log of
// facts set aside ("facts-evicted.jsonl", compact rows, 1 MiB with 3 rotated files) with its
// acknowledgement ("facts-evicted-ack.json").
//
// A fact is set aside only after its row is in the log: when a row cannot be written the
// profile keeps every fact this time and the next cap tries again, so no fact leaves the
// profile without a record. Setting facts aside logs one info line and sends the event
// "brain-facts-evicted" (brain_events.hpp).
// Locks: reconcile_profile holds the entity's brain_file_lock from its load to its save; the
// listing and the acknowledgement take none. Threads: any; everything blocks on file access.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"

namespace zorv::memory {

inline constexpr std::size_t kFactCap = 120;
inline constexpr std::size_t kUnackedEvictedRows = 20;
inline constexpr std::string_view kEvictedFactsFile = "facts-evicted.jsonl";
inline constexpr std::string_view kEvictedAckFile = "facts-evicted-ack.json";
inline constexpr std::uint64_t kEvictedLogCapBytes = 1'048'576;
inline constexpr std::size_t kEvictedLogBackups = 3;
inline constexpr std::string_view kFactsEvictedEvent = "brain-facts-evicted";

// One row of the eviction log.
struct EvictedFact {
  std::string client_id;
  std::string evicted_at;  // RFC 3339, UTC; one value for every row of one cap
  std::uint64_t cap = 0;   // the cap in force
  types::ProfileFact fact;
};

struct EvictedAck {
  std::string acked_at;  // RFC 3339, UTC
};

// What reconcile_profile does with an inferred item of a project (one learned from a project's
// chat): Skip it, since one turn in one project is no fact about the client; or Fold it like any
// other item, for the history ingest, which the user asks for to learn from the project.
enum class ProjectInferred : std::uint8_t { Skip, Fold };

// Folds the items into the profile, in order: the key is the item's kind as stored, the source
// its source_chat_id or "auto"; inferred items of a project are skipped unless `project_inferred`
// is Fold; a fact matches by key or by normalize_kind of its key; manual and pinned facts, and
// trusted facts against an inferred item, are left alone. Then the cap, and the save in every
// case. Answers the facts added or changed.
[[nodiscard]] std::expected<std::uint32_t, AppError> reconcile_profile(
    std::string_view entity_id, const std::vector<types::MemoryItem>& items,
    ProjectInferred project_inferred = ProjectInferred::Skip);

// reconcile_profile's fold and cap on a profile in memory, without its lock, load or save (a
// caller that applies several changes to one loaded profile saves it once). The cap's log row is
// written as reconcile_profile writes it. Answers the facts added or changed.
std::uint32_t fold_items_into_profile(std::string_view entity_id, types::ClientProfile& profile,
                                      const std::vector<types::MemoryItem>& items,
                                      ProjectInferred project_inferred = ProjectInferred::Skip);

struct CappedFacts {
  std::vector<types::ProfileFact> kept;
  std::vector<types::ProfileFact> set_aside;  // in list order
};
// The choice of the facts to keep when there are more than `cap`: every pinned fact, then round
// robin over the key families (the key up to its first "_", lower-cased), newest first within a
// family, trusted facts before inferred ones. The kept list is the pinned facts followed by the
// others in the order taken; every other fact is set aside.
CappedFacts cap_facts_diverse(const std::vector<types::ProfileFact>& facts,
                              std::size_t cap = kFactCap);

// Records `facts` as set aside by a cap of `cap`: one log row each, stamped with one time, in
// one append. On success also the info line (prefixed "<caller>(<entity id>)") and the event,
// and true; on failure the warning "could not record evicted facts for <id>: <error>" and false:
// the caller then keeps the facts. Nothing for an empty list (true).
bool record_set_aside_facts(std::string_view caller, std::string_view entity_id,
                            const std::vector<types::ProfileFact>& facts, std::uint64_t cap);

// The unacknowledged rows, newest first, one per fact key, at most kUnackedEvictedRows: rows
// after the acknowledgement whose key is not back in the profile. A missing log is empty; a
// missing or damaged acknowledgement counts as none; damaged lines are skipped. Errors: the
// entity folder, a log that exists but cannot be read (Io).
[[nodiscard]] std::expected<std::vector<EvictedFact>, AppError> unacked_evicted_facts(
    std::string_view entity_id);
// Acknowledges every row up to now (write_atomic). Errors: the folder, the write.
[[nodiscard]] std::expected<void, AppError> ack_evicted_facts(std::string_view entity_id);

}  // namespace zorv::memory

template <> struct zorv::json::Describe<zorv::memory::EvictedFact> {
  using T = zorv::memory::EvictedFact;
  static constexpr std::string_view name = "EvictedFact";
  static constexpr auto fields = ::zorv::json::field_table(
      field("client_id", &T::client_id), field("evicted_at", &T::evicted_at),
      field("cap", &T::cap), field("fact", &T::fact));
};

template <> struct zorv::json::Describe<zorv::memory::EvictedAck> {
  using T = zorv::memory::EvictedAck;
  static constexpr std::string_view name = "EvictedAck";
  static constexpr auto fields = ::zorv::json::field_table(field("acked_at", &T::acked_at));
};
