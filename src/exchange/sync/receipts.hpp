#pragma once
// Push receipts: the server sequences this installation's own pushes received, and the latest
// acknowledged change of each entity, one file per (server, user, workspace) scope:
// activity/<scope digest>.sync-receipts.json, one compact Record without a final line feed.
//
// Failures are AppError Io (invalid data) with fixed texts, the Json error of a record that does
// not read, or the file system's Io errors. A file that fails the load checks is never repaired:
// every load and persist of its scope fails alike.
// Threads: persist_ack serialises on mutation_lock() across load, merge and write; loads take
// no lock (write_atomic's rename shows them the old or the new file).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::sync_receipts {

// One acknowledged change.
struct Ack {
  std::int64_t seq = 0;
  std::string entity_type;
  std::string entity_id;
  std::string op;  // "upsert" or "delete"
  bool operator==(const Ack&) const = default;
};

// The receipts file.
struct Record {
  std::uint8_t version = 1;
  std::string scope_sha256;
  std::vector<std::int64_t> sequences;  // ascending, no repeats
  std::vector<Ack> latest;              // one per entity, by entity type then id (bytes)
  bool operator==(const Record&) const = default;
};

}  // namespace zorv::sync_receipts

template <> struct zorv::json::Describe<zorv::sync_receipts::Ack> {
  using T = zorv::sync_receipts::Ack;
  static constexpr std::string_view name = "Ack";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields = ::zorv::json::field_table(
      field("seq", &T::seq), field("entity_type", &T::entity_type),
      field("entity_id", &T::entity_id), field("op", &T::op));
};

template <> struct zorv::json::Describe<zorv::sync_receipts::Record> {
  using T = zorv::sync_receipts::Record;
  static constexpr std::string_view name = "Record";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields = ::zorv::json::field_table(
      field("version", &T::version), field("scope_sha256", &T::scope_sha256),
      field("sequences", &T::sequences), field("latest", &T::latest));
};

namespace zorv::sync_receipts {

inline constexpr std::string_view kReceiptsSuffix = ".sync-receipts.json";

// The loaded receipts of one scope.
class Receipts {
 public:
  // The latest acknowledgement of that entity, if any.
  std::optional<Ack> latest(std::string_view entity_type, std::string_view entity_id) const;
  bool contains(std::int64_t seq) const;
  // The highest acknowledged sequence; none when nothing was acknowledged.
  std::optional<std::int64_t> highest() const;
  // Every acknowledged sequence, ascending.
  const std::vector<std::int64_t>& sequences() const { return sequences_; }
  bool empty() const { return sequences_.empty(); }

 private:
  friend struct ReceiptsAccess;
  std::vector<std::int64_t> sequences_;
  std::map<std::string, std::map<std::string, Ack, std::less<>>, std::less<>> latest_;
};

struct ScopePath {
  std::string digest;  // 64 lower-case hex digits
  std::filesystem::path path;
};

// Checks the triple (each part non-blank after trimming and free of U+0000-U+001F and
// U+007F-U+009F, else Io "invalid sync receipt scope"; user and workspace ids safe segments,
// else that check's error) and answers its digest (SHA-256 of the compact JSON array
// [server, user, workspace]) and file in the sync directory.
[[nodiscard]] std::expected<ScopePath, AppError> scope_path(std::string_view server,
                                                            std::string_view user_id,
                                                            std::string_view workspace_id);

class Scope {
 public:
  [[nodiscard]] static std::expected<Scope, AppError> create(std::string_view server,
                                                             std::string_view user_id,
                                                             std::string_view workspace_id);
  // The scope's receipts, checked in the order the file's rules give; a missing file is empty
  // receipts. `workspace_id` must be the scope's own ("sync receipt workspace changed").
  [[nodiscard]] std::expected<Receipts, AppError> load(std::string_view workspace_id) const;

  const std::string& digest() const { return digest_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& workspace_id() const { return workspace_id_; }

 private:
  std::string digest_;
  std::filesystem::path path_;
  std::string workspace_id_;
};

// Scope::create, then Scope::load with the same workspace.
[[nodiscard]] std::expected<Receipts, AppError> load(std::string_view server,
                                                     std::string_view user_id,
                                                     std::string_view workspace_id);

// Nothing, or Io "invalid sync acknowledgement": seq at least 1, op exactly "upsert" or
// "delete", entity type and id non-blank and free of control characters.
[[nodiscard]] std::expected<void, AppError> validate_ack(const Ack& ack);

// The process-wide lock of every receipts write.
std::mutex& mutation_lock();

// Merges acknowledgements (in push order, sequences strictly increasing) into the scope's file
// under mutation_lock(). A sequence already recorded must belong to an entity whose latest has
// a sequence not below it (and, when equal, the same op), else the whole list is refused as
// "conflicting sync acknowledgement sequence"; a new sequence is recorded and becomes its
// entity's latest when higher. An empty list writes nothing; otherwise the file is replaced
// atomically and its folder flushed, and receipts_revision() rises. The caller holds an
// account write.
[[nodiscard]] std::expected<void, AppError> persist_ack(std::string_view server,
                                                        std::string_view user_id,
                                                        std::string_view workspace_id,
                                                        std::span<const Ack> acks);

// Raised by every receipts write of the process: loaded receipts older than it may be stale.
std::uint64_t receipts_revision();

}  // namespace zorv::sync_receipts
