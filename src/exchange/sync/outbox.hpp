#pragma once
// The workspace outbox: the one entry through which every local change is queued for the sync
// server (try_enqueue), the record of a queued change (OutboxChange, one compact line of
// activity/<workspace>.outbox.jsonl), the outbox file names, and the quarantine of lines that
// cannot be pushed.
//
// Appends go through fsutil::append_jsonl_capped (one process-wide lock for the stat, rotation
// and write), so each line lies wholly in one file; rotated parts are never removed here.
// Any thread; every function blocks on file access.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::sync {

struct SyncConfig;

// One queued local change.
struct OutboxChange {
  std::string workspace_id;
  std::string entity_type;
  std::string entity_id;
  std::string op;                          // "upsert" or "delete" (any text reads)
  std::optional<nlohmann::json> payload;   // absent and null both mean none; written as null
  std::string actor_id;                    // the signed-in user when queued
  std::string actor_name;
  std::string summary;                     // "" when absent; null does not read
  bool operator==(const OutboxChange&) const = default;
};

}  // namespace zorv::sync

template <> struct zorv::json::Describe<zorv::sync::OutboxChange> {
  using T = zorv::sync::OutboxChange;
  static constexpr std::string_view name = "OutboxChange";
  static constexpr auto fields = ::zorv::json::field_table(
      field("workspace_id", &T::workspace_id), field("entity_type", &T::entity_type),
      field("entity_id", &T::entity_id), field("op", &T::op),
      field("payload", &T::payload, Default()), field("actor_id", &T::actor_id),
      field("actor_name", &T::actor_name), field("summary", &T::summary, Default()));
};

namespace zorv::sync {

// Size at which the live outbox is rotated before the next line (20 MiB).
inline constexpr std::uint64_t kOutboxCap = 20'971'520;
inline constexpr std::string_view kOutboxSuffix = ".outbox.jsonl";
inline constexpr std::string_view kSendingSuffix = ".outbox.sending";
inline constexpr std::string_view kQuarantineSuffix = ".outbox-quarantine";

// One outbox line from its bytes or its text: compact or not, a trailing "\r" allowed. Error
// texts name "struct OutboxChange" and end with the line and column of the fault.
[[nodiscard]] std::expected<OutboxChange, json::JsonError> read_outbox_change(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<OutboxChange, json::JsonError> read_outbox_change(std::string_view text);
// The compact line, without its "\n".
std::string outbox_line(const OutboxChange& change);

// The entity types whose payload must belong to the workspace that queues them.
bool is_registry_entity(std::string_view entity_type);
// False for an empty workspace id; else the payload's "id" is the string `entity_id` and, for
// "workspace", the entity is the workspace itself, for any other type the payload's "org_id" is
// the string `workspace_id`.
bool registry_payload_matches_workspace(std::string_view entity_type, std::string_view entity_id,
                                        std::string_view workspace_id,
                                        const nlohmann::json& payload);
// The rule a change of this workspace must meet, one rule for queueing (try_enqueue) and for
// pushing (validate_queued_outbox_change), so that nothing is queued that the push sets aside
// or a teammate refuses: the op is "upsert" or "delete" (the only ops a push acknowledgement
// and a pull take); a registry change is an "upsert" whose payload matches the workspace, or a
// "delete" of a project, client or talent without payload (null counts as none) or with a
// matching one (no receiver applies a workspace delete). Other entity types meet it with
// either op.
bool tenant_consistent(std::string_view workspace_id, std::string_view entity_type,
                       std::string_view entity_id, std::string_view op,
                       const std::optional<nlohmann::json>& payload);

// sync_dir() / "<workspace>.outbox.jsonl" and "<workspace>.outbox.sending"; the id must be a
// safe path segment (its Io error otherwise).
[[nodiscard]] std::expected<std::filesystem::path, AppError> outbox_path(std::string_view workspace_id);
[[nodiscard]] std::expected<std::filesystem::path, AppError> sending_path(std::string_view workspace_id);

// Where a workspace's changes not yet pushed may wait.
struct PendingPaths {
  std::filesystem::path activity_dir;
  std::filesystem::path registry_upsert_intents;   // activity/registry-pending-upserts.json
  std::filesystem::path registry_delete_journals;  // activity/registry-pending-deletes
  std::string outbox_file_name;                    // "<workspace>.outbox.jsonl"
  std::string sending_file_name;                   // "<workspace>.outbox.sending"
  std::string backup_name_prefix;                  // "<workspace>.outbox.jsonl.bak."

  // Checks the id (safe segment) and creates the activity folder; Io errors.
  [[nodiscard]] static std::expected<PendingPaths, AppError> for_workspace(
      std::string_view workspace_id);
};

// Queues one change. False, with nothing written, for an empty workspace id or when sync is not
// configured (config() gives none). A change that fails tenant_consistent is refused first with
// Config "refusing tenant-inconsistent <type> <id> <op> for workspace <workspace>", signed in or
// not. Then, under an account write for the configuration's generation, the signed-in user
// becomes the actor, the line is built, a local mutation is noted (also when the append then
// fails) and the line is appended. True once the
// line is durably written; otherwise the error of the account write, the path or the append.
[[nodiscard]] std::expected<bool, AppError> try_enqueue(std::string_view workspace_id,
                                                        std::string_view entity_type,
                                                        std::string_view entity_id,
                                                        std::string_view op,
                                                        std::optional<nlohmann::json> payload,
                                                        std::string_view summary);

// try_enqueue under a configuration the caller has just read (config()), for a step that has
// already asked whether sync is configured: the same checks and line, without reading the
// configuration again.
[[nodiscard]] std::expected<bool, AppError> try_enqueue_under(const SyncConfig& config,
                                                              std::string_view workspace_id,
                                                              std::string_view entity_type,
                                                              std::string_view entity_id,
                                                              std::string_view op,
                                                              std::optional<nlohmann::json> payload,
                                                              std::string_view summary);

// One change of a batch (try_enqueue_many).
struct PlannedChange {
  std::string entity_type;
  std::string entity_id;
  std::string op;
  std::optional<nlohmann::json> payload;
  std::string summary;
};

// try_enqueue for several changes of one workspace, appended in order in one write and one
// flush (each line wholly in one file). Every change is checked first: one that fails
// tenant_consistent refuses the whole batch and nothing is written. An empty batch is true.
[[nodiscard]] std::expected<bool, AppError> try_enqueue_many(std::string_view workspace_id,
                                                             std::span<const PlannedChange> changes);

// try_enqueue of a document change whose payload is given as its compact text (dump_compact of
// the value, which the caller vouches for): the same line, written without building the value.
// Only for entity types that are not registry rows (is_registry_entity), whose rule
// (tenant_consistent) asks nothing of the payload; a registry type is refused with Config
// "registry rows are queued as values".
[[nodiscard]] std::expected<bool, AppError> try_enqueue_text(std::string_view workspace_id,
                                                             std::string_view entity_type,
                                                             std::string_view entity_id,
                                                             std::string_view op,
                                                             std::string_view payload_text,
                                                             std::string_view summary);

namespace outbox_detail {
// The part of try_enqueue after config(), under `config` (its generation decides the write).
[[nodiscard]] std::expected<bool, AppError> append_under(const SyncConfig& config,
                                                         std::string_view workspace_id,
                                                         std::string_view entity_type,
                                                         std::string_view entity_id,
                                                         std::string_view op,
                                                         std::optional<nlohmann::json> payload,
                                                         std::string_view summary);
}  // namespace outbox_detail

// Test hook: the rotation cap of the live outbox (none: kOutboxCap).
void set_outbox_cap_for_testing(std::optional<std::uint64_t> cap);

// One set-aside line, pretty-printed in this member order.
struct OutboxQuarantineRecord {
  std::string workspace_id;
  std::string segment;  // the segment's file name, invalid UTF-8 replaced
  std::uint64_t line = 0;
  std::string error;
  std::string raw_base64;      // the line's bytes without "\n", standard Base64 with padding
  std::string quarantined_at;  // RFC 3339, "+00:00"
  bool operator==(const OutboxQuarantineRecord&) const = default;
};

}  // namespace zorv::sync

template <> struct zorv::json::Describe<zorv::sync::OutboxQuarantineRecord> {
  using T = zorv::sync::OutboxQuarantineRecord;
  static constexpr std::string_view name = "OutboxQuarantineRecord";
  static constexpr auto fields = ::zorv::json::field_table(
      field("workspace_id", &T::workspace_id), field("segment", &T::segment),
      field("line", &T::line), field("error", &T::error), field("raw_base64", &T::raw_base64),
      field("quarantined_at", &T::quarantined_at));
};

namespace zorv::sync {

// Sets one line aside as activity/<workspace>.outbox-quarantine/<hex>.json, a pretty record
// {workspace_id, segment (file name), line, error, raw_base64, quarantined_at}. The name is the
// hex of SHA-256 over the SHA-256 of the segment's file name, the line number (8 bytes, big
// endian) and the raw bytes, so the same line of the same segment is set aside once: an existing
// file is success. Io error for an unsafe workspace id, Io or Json errors of the write.
[[nodiscard]] std::expected<void, AppError> quarantine_outbox_line(std::string_view workspace_id,
                                            const std::filesystem::path& segment,
                                            std::uint64_t line, std::string_view raw,
                                            std::string_view error);

}  // namespace zorv::sync
