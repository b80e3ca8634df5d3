#pragma once
// zorv::memory revisions: snapshots of a brain entity's four stores (feed, profile, graph,
// decisions) taken before a writer replaces one, kept as one compact JSON file per revision in
// "clients/<id>/.memory-history/<store>/<rev_id>.json", the newest 50 per store; their ids,
// reading, listing and rotation. The store vocabulary and the store files are defined here once.
//
// Failure: the path functions refuse an entity id that fails fsutil::safe_segment (its error)
// before any path is formed; revision ids from outside are checked before any file is read.
// Unreadable revision files never fail a listing or a snapshot. I/O failures are AppError Io.
// Threads: any thread; nothing here takes a lock. A caller that must not let snapshots of a
// store interleave with its other writers holds its own lock around snapshot and write (the
// learning lock for the feed). Concurrent unlocked snapshots of one store all succeed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::memory {

// One of the four brain stores of a client or talent.
struct MemoryStore {
  enum Kind : std::uint8_t { Feed, Profile, Graph, Decisions };
  Kind kind = Feed;

  // The store of an exact, case-sensitive name; Client 400 "unknown memory store "<name>" —
  // expected "feed", "profile", "graph", or "decisions"" (the name as the JSON writer writes a
  // string) otherwise.
  [[nodiscard]] static std::expected<MemoryStore, AppError> parse(std::string_view name);
  // "feed", "profile", "graph" or "decisions".
  std::string_view name() const;
  // The store's file in the entity folder.
  std::string_view file_name() const;
  bool operator==(const MemoryStore&) const = default;
};

inline constexpr MemoryStore kFeedStore{MemoryStore::Feed};
inline constexpr MemoryStore kProfileStore{MemoryStore::Profile};
inline constexpr MemoryStore kGraphStore{MemoryStore::Graph};
inline constexpr MemoryStore kDecisionsStore{MemoryStore::Decisions};
inline constexpr MemoryStore kMemoryStores[] = {kFeedStore, kProfileStore, kGraphStore,
                                                kDecisionsStore};

inline constexpr std::string_view kGraphFile = ".brain-graph.jsonl";
inline constexpr std::string_view kDecisionsFile = ".brain-decisions.jsonl";
inline constexpr std::string_view kHistoryDir = ".memory-history";
inline constexpr std::size_t kRevisionsKept = 50;

// The listing row of a revision, as the front end receives it.
struct MemoryRevisionMeta {
  std::string rev_id;
  std::string store;
  std::string created_at;
  std::string reason;
  std::uint64_t size_bytes = 0;
  std::uint64_t entries = 0;
  bool operator==(const MemoryRevisionMeta&) const = default;
};

// A revision file: the whole text of a store file before a write. `content` is written last,
// which the listing relies on.
struct MemoryRevision {
  std::string rev_id;
  std::string client_id;
  std::string store;
  std::string created_at;  // RFC 3339, UTC, 0, 3, 6 or 9 fraction digits as the time needs
  std::string reason;
  std::uint64_t size_bytes = 0;
  std::uint64_t entries = 0;
  std::string content;

  MemoryRevisionMeta meta() const;
  bool operator==(const MemoryRevision&) const = default;
};

// The store file: root / "clients" / id / the store's file.
[[nodiscard]] std::expected<std::filesystem::path, AppError> store_path_in(
    const std::filesystem::path& root, std::string_view entity_id, MemoryStore store);
// root / "clients" / id / ".memory-history" / the store's name.
[[nodiscard]] std::expected<std::filesystem::path, AppError> history_dir_in(
    const std::filesystem::path& root, std::string_view entity_id, MemoryStore store);
// The history folder / "<rev_id>.json". A revision id that is empty or holds anything but ASCII
// letters, digits and "-" is refused first with Client 400 "malformed revision id "<id>"".
[[nodiscard]] std::expected<std::filesystem::path, AppError> revision_path_in(
    const std::filesystem::path& root, std::string_view entity_id, MemoryStore store,
    std::string_view rev_id);

// "<UTC %Y%m%dT%H%M%S%9f>-<process-wide sequence, at least 6 digits>-<8 hex digits of a fresh
// UUID v4>". Ids of one process sort in the order they were made, also across threads and when
// the clock stands still or steps back.
std::string new_rev_id();

// The profile's fact count (0 when it does not parse as a profile); for the other stores the
// lines (split at "\n", one "\r" dropped from each) that are not blank.
std::uint64_t count_entries(MemoryStore store, std::string_view content);

// Keeps the store file's current text as a new revision, then rotates to the newest 50. Nothing
// (no revision, no history folder) when the store file is not there, and nothing when the newest
// revision that parses already holds exactly this text. Errors: the id's check, reading the store
// (Io, invalid UTF-8 included), listing or creating the history folder, writing the revision (a
// failed write leaves no file), and the rotation (the new revision stays).
[[nodiscard]] std::expected<std::optional<MemoryRevision>, AppError> snapshot_before_write_in(
    const std::filesystem::path& root, std::string_view entity_id, MemoryStore store,
    std::string_view reason);
// snapshot_before_write_in at fsutil::data_root().
[[nodiscard]] std::expected<std::optional<MemoryRevision>, AppError> snapshot_before_write(
    std::string_view entity_id, MemoryStore store, std::string_view reason);

// The store's revision files (extension exactly ".json"), oldest first (by name). A missing
// history folder is the empty list.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, AppError> list_revision_files_in(
    const std::filesystem::path& root, std::string_view entity_id, MemoryStore store);
// The whole revision, or nothing when the file cannot be read or is not a complete revision
// (every key present, valid JSON, nothing after it but white space).
std::optional<MemoryRevision> read_revision_file(const std::filesystem::path& path);
// Deletes the oldest revision files of the store beyond the newest 50, in age order; a file
// already gone counts as deleted. The first deletion that fails ends it (Io).
[[nodiscard]] std::expected<void, AppError> rotate_revisions_in(const std::filesystem::path& root,
                                                                std::string_view entity_id,
                                                                MemoryStore store);
// The listing rows of the store's revisions at fsutil::data_root(), newest first. Reads each
// file's leading fields only, up to `content`, and its last bytes: a file whose head does not
// parse or whose text does not end with the close of `content` and of the object is left out.
// Every error, an unsafe id included, gives the empty list.
std::vector<MemoryRevisionMeta> list_revisions(std::string_view entity_id, MemoryStore store);

}  // namespace zorv::memory

template <> struct zorv::json::Describe<zorv::memory::MemoryRevisionMeta> {
  using T = zorv::memory::MemoryRevisionMeta;
  static constexpr std::string_view name = "MemoryRevisionMeta";
  static constexpr auto fields = field_table(
      field("rev_id", &T::rev_id), field("store", &T::store), field("created_at", &T::created_at),
      field("reason", &T::reason), field("size_bytes", &T::size_bytes),
      field("entries", &T::entries));
};

template <> struct zorv::json::Describe<zorv::memory::MemoryRevision> {
  using T = zorv::memory::MemoryRevision;
  static constexpr std::string_view name = "MemoryRevision";
  static constexpr auto fields = field_table(
      field("rev_id", &T::rev_id), field("client_id", &T::client_id), field("store", &T::store),
      field("created_at", &T::created_at), field("reason", &T::reason),
      field("size_bytes", &T::size_bytes), field("entries", &T::entries),
      field("content", &T::content));
};
