#pragma once
// zorv::vectordb: the embedding index of a brain entity ("vectordb.json" in its folder
// "clients/<id>", clients and talent alike): its records, the fresh and the cached reads, the
// two read-modify-writes (keeping the index to the memory feed, replacing one entry), its
// removal with a brain, and the scoring search.
//
// Nothing here creates the entity's folder: reads of an entity without one answer an empty
// store, and a save into a missing folder is refused, so that neither a search for any id nor
// an embedding that arrives after a delete makes a folder.
// A file that is not a valid store reads as empty; a read-modify-write first moves it aside
// into the data root's quarantine (bytes and reason kept, one warning), never back to a backup.
//
// Threads: any thread; every call is synchronous. One process-wide lock (write_lock) serialises
// every read-modify-write of every entity; the cache's own lock is held only for a look-up, a
// removal or an insert, never while a file is read, parsed or written. Order: write_lock before
// the cache's lock. Failure: AppError (the path-segment error of an invalid id; Io for file
// failures; Client 404 for a save into a missing entity).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::vectordb {

inline constexpr std::string_view kStoreFile = "vectordb.json";
// Entities whose parsed store the cache keeps at once.
inline constexpr std::size_t kCachedEntities = 4;
// A search keeps only scores above this.
inline constexpr float kMinScore = 0.1F;

struct VectorEntry {
  std::string id;    // the memory item's id; at most one entry per id
  std::string text;  // as the caller gave it (the request may have embedded a shortened form)
  std::string kind;
  std::vector<float> embedding;
  float importance = 0;
  std::string created_at;  // RFC 3339, UTC written as +00:00
  bool operator==(const VectorEntry&) const = default;
};

// One scored entry of a search: its position in the store and its score.
struct ScoredPosition {
  std::size_t position = 0;
  float score = 0;
  bool operator==(const ScoredPosition&) const = default;
};

struct VectorStore {
  std::vector<VectorEntry> entries;  // insertion order
  bool operator==(const VectorStore&) const = default;

  // Cosine similarity with `query` (0 for another length or a zero vector), in f32 with the
  // sums taken in entry order, times importance * 0.5 + 0.5; only scores above kMinScore, best
  // first, equal scores in file order, at most `k`.
  std::vector<ScoredPosition> search(std::span<const float> query, std::size_t k) const;
};

// root/clients/<id>/vectordb.json after the path-segment check; creates no folder but
// "clients" (as memory::client_dir).
[[nodiscard]] std::expected<std::filesystem::path, AppError> store_path(std::string_view entity_id);

// The store as the file holds it now: empty for a missing or damaged file; Io when reading fails.
[[nodiscard]] std::expected<VectorStore, AppError> load_store(std::string_view entity_id);
// The same through the process cache: a shared read-only snapshot, valid while the file's
// modification time (seconds and nanoseconds) stays as it was when read. A missing file drops
// the entity's entry and answers a fresh empty store (not cached).
[[nodiscard]] std::expected<std::shared_ptr<const VectorStore>, AppError> load_store_cached(
    std::string_view entity_id);
// Writes the store (pretty, two-space indent) atomically, then drops the entity's cache entry.
// The entity's folder must exist: else Client 404 "Memory of <id> not found".
[[nodiscard]] std::expected<void, AppError> save_store(std::string_view entity_id,
                                                       const VectorStore& store);

// Serialises every read-modify-write of every entity's store; held around load, change and save.
[[nodiscard]] std::unique_lock<std::mutex> write_lock();

// Drops every index entry of the entity whose id is not among `feed_ids` (the ids of the
// entity's memory feed as it was just read: an empty list empties the index) and answers how
// many went; nothing is written when none did.
[[nodiscard]] std::expected<std::size_t, AppError> sync_store_to_feed(
    std::string_view entity_id, const std::vector<std::string>& feed_ids);

// Replaces the entry of `item_id` (an old one goes, the new one is appended with the current
// time). The entity's folder must exist (Client 404 otherwise); an embedding holding a value
// that is not finite is refused (Json), since the file could not hold it.
[[nodiscard]] std::expected<void, AppError> save_embedded_entry(std::string_view entity_id,
                                                                std::string_view item_id,
                                                                std::string_view text,
                                                                float importance,
                                                                std::string_view kind,
                                                                std::vector<float> embedding);

// Moves root/clients/<id>/vectordb.json aside as a recoverable backup (three kept) under
// write_lock, and drops the entity's cache entry. A missing file is success. The id must have
// passed the path-segment check.
[[nodiscard]] std::expected<void, AppError> remove_store_in(const std::filesystem::path& root,
                                                            std::string_view entity_id);

// Test support: the entity ids the cache holds now, in no particular order.
std::vector<std::string> cached_entities_for_testing();

}  // namespace zorv::vectordb

template <> struct zorv::json::Describe<zorv::vectordb::VectorEntry> {
  using T = zorv::vectordb::VectorEntry;
  static constexpr std::string_view name = "VectorEntry";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("text", &T::text), field("kind", &T::kind),
      field("embedding", &T::embedding), field("importance", &T::importance),
      field("created_at", &T::created_at));
};

template <> struct zorv::json::Describe<zorv::vectordb::VectorStore> {
  using T = zorv::vectordb::VectorStore;
  static constexpr std::string_view name = "VectorStore";
  static constexpr auto fields = ::zorv::json::field_table(field("entries", &T::entries));
};
