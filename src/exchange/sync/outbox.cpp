#include "sync/outbox.hpp"

#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/test_override.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "sync/config.hpp"
#include "sync/field_stamps.hpp"
#include "sync/session.hpp"

namespace zorv::sync {

namespace fs = std::filesystem;

namespace {

constinit TestOverride<std::uint64_t> g_outbox_cap;

std::expected<fs::path, AppError> workspace_file(std::string_view workspace_id,
                                                 std::string_view suffix) {
  if (auto ok = fsutil::safe_segment(workspace_id); !ok) return std::unexpected(std::move(ok.error()));
  auto dir = sync_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / (std::string(workspace_id) + std::string(suffix));
}

}  // namespace

std::expected<OutboxChange, json::JsonError> read_outbox_change(std::span<const std::uint8_t> bytes) {
  return json::from_bytes<OutboxChange>(bytes);
}

std::expected<OutboxChange, json::JsonError> read_outbox_change(std::string_view text) {
  return json::from_text<OutboxChange>(text);
}

std::string outbox_line(const OutboxChange& change) { return json::to_compact(change); }

bool is_registry_entity(std::string_view entity_type) {
  return entity_type == "workspace" || entity_type == "project" || entity_type == "client" ||
         entity_type == "talent";
}

bool registry_payload_matches_workspace(std::string_view entity_type, std::string_view entity_id,
                                        std::string_view workspace_id,
                                        const nlohmann::json& payload) {
  if (workspace_id.empty() || !payload.is_object()) return false;
  const auto id = payload.find("id");
  if (id == payload.end() || !id->is_string() || id->get_ref<const std::string&>() != entity_id)
    return false;
  if (entity_type == "workspace") return entity_id == workspace_id;
  const auto org = payload.find("org_id");
  return org != payload.end() && org->is_string() &&
         org->get_ref<const std::string&>() == workspace_id;
}

bool tenant_consistent(std::string_view workspace_id, std::string_view entity_type,
                       std::string_view entity_id, std::string_view op,
                       const std::optional<nlohmann::json>& payload) {
  // The only ops that a push acknowledgement and the pulling side take, for every entity type.
  if (op != "upsert" && op != "delete") return false;
  if (!is_registry_entity(entity_type)) return true;
  const bool absent = !payload || payload->is_null();
  const auto matches = [&] {
    return registry_payload_matches_workspace(entity_type, entity_id, workspace_id, *payload);
  };
  if (op == "upsert") return !absent && matches();
  // No receiver applies a workspace delete.
  if (entity_type == "workspace") return false;
  return absent || matches();
}

std::expected<fs::path, AppError> outbox_path(std::string_view workspace_id) {
  return workspace_file(workspace_id, kOutboxSuffix);
}

std::expected<fs::path, AppError> sending_path(std::string_view workspace_id) {
  return workspace_file(workspace_id, kSendingSuffix);
}

std::expected<PendingPaths, AppError> PendingPaths::for_workspace(std::string_view workspace_id) {
  if (auto ok = fsutil::safe_segment(workspace_id); !ok) return std::unexpected(std::move(ok.error()));
  auto dir = sync_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string id(workspace_id);
  return PendingPaths{*dir,
                      *dir / "registry-pending-upserts.json",
                      *dir / "registry-pending-deletes",
                      id + std::string(kOutboxSuffix),
                      id + std::string(kSendingSuffix),
                      id + std::string(kOutboxSuffix) + std::string(fsutil::kBackupInfix)};
}

std::expected<bool, AppError> try_enqueue(std::string_view workspace_id,
                                          std::string_view entity_type, std::string_view entity_id,
                                          std::string_view op,
                                          std::optional<nlohmann::json> payload,
                                          std::string_view summary) {
  if (workspace_id.empty()) return false;
  if (payload && payload->is_null()) payload.reset();
  // Checked before the configuration, so that a writer learns of the refusal signed out too.
  if (!tenant_consistent(workspace_id, entity_type, entity_id, op, payload))
    return std::unexpected(AppError::config(
        fmt::format("refusing tenant-inconsistent {} {} {} for workspace {}", entity_type,
                    entity_id, op, workspace_id)));
  const std::optional<SyncConfig> cfg = config();
  if (!cfg) return false;
  return outbox_detail::append_under(*cfg, workspace_id, entity_type, entity_id, op,
                                     std::move(payload), summary);
}

std::expected<bool, AppError> try_enqueue_under(const SyncConfig& cfg,
                                                std::string_view workspace_id,
                                                std::string_view entity_type,
                                                std::string_view entity_id, std::string_view op,
                                                std::optional<nlohmann::json> payload,
                                                std::string_view summary) {
  if (workspace_id.empty()) return false;
  if (payload && payload->is_null()) payload.reset();
  if (!tenant_consistent(workspace_id, entity_type, entity_id, op, payload))
    return std::unexpected(AppError::config(
        fmt::format("refusing tenant-inconsistent {} {} {} for workspace {}", entity_type,
                    entity_id, op, workspace_id)));
  return outbox_detail::append_under(cfg, workspace_id, entity_type, entity_id, op,
                                     std::move(payload), summary);
}

namespace {

// Appends one or more whole lines to the workspace's outbox (one write, one flush), after telling
// a running pull that a local change is on its way.
std::expected<bool, AppError> append_outbox_lines(std::string_view workspace_id, std::string_view lines) {
  field_stamps::note_local_mutation();  // a running pull must not overwrite this change
  auto path = outbox_path(workspace_id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto appended = fsutil::append_jsonl_capped(*path, lines, g_outbox_cap.value_or(kOutboxCap),
                                                  fsutil::kKeepAllBackups);
      !appended)
    return std::unexpected(std::move(appended.error()));
  return true;
}

}  // namespace

std::expected<bool, AppError> try_enqueue_many(std::string_view workspace_id,
                                               std::span<const PlannedChange> changes) {
  if (workspace_id.empty()) return false;
  for (const PlannedChange& change : changes) {
    std::optional<nlohmann::json> payload = change.payload;
    if (payload && payload->is_null()) payload.reset();
    if (!tenant_consistent(workspace_id, change.entity_type, change.entity_id, change.op, payload))
      return std::unexpected(AppError::config(
          fmt::format("refusing tenant-inconsistent {} {} {} for workspace {}", change.entity_type,
                      change.entity_id, change.op, workspace_id)));
  }
  const std::optional<SyncConfig> cfg = config();
  if (!cfg) return false;
  if (changes.empty()) return true;
  auto write = account_boundary::begin_write(cfg->account_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  identity::User actor = identity::current_user();
  std::string lines;
  for (const PlannedChange& change : changes) {
    OutboxChange line{std::string(workspace_id), change.entity_type, change.entity_id,
                      change.op,                 change.payload,     actor.id,
                      actor.name,                change.summary};
    if (line.payload && line.payload->is_null()) line.payload.reset();
    if (!lines.empty()) lines += '\n';
    lines += outbox_line(line);
  }
  return append_outbox_lines(workspace_id, lines);
}

namespace {

// The line of `change` (its payload none) with `payload_text` in place of its null payload.
std::string line_with_payload_text(const OutboxChange& change, std::string_view payload_text) {
  std::string line = outbox_line(change);
  // The members before "payload" are strings, whose quotes inside are escaped: the first
  // unescaped ',"payload":null,' is the member itself.
  static constexpr std::string_view kNull = ",\"payload\":null,\"actor_id\":";
  const std::size_t at = line.find(kNull);
  if (at == std::string::npos) throw AppError::config("outbox line without its payload");
  line.replace(at + 11, 4, payload_text);
  return line;
}

}  // namespace

std::expected<bool, AppError> try_enqueue_text(std::string_view workspace_id,
                                               std::string_view entity_type,
                                               std::string_view entity_id, std::string_view op,
                                               std::string_view payload_text,
                                               std::string_view summary) {
  if (is_registry_entity(entity_type)) {
    return std::unexpected(AppError::config("registry rows are queued as values"));
  }
  if (workspace_id.empty()) return false;
  if (!tenant_consistent(workspace_id, entity_type, entity_id, op, std::nullopt))
    return std::unexpected(AppError::config(
        fmt::format("refusing tenant-inconsistent {} {} {} for workspace {}", entity_type,
                    entity_id, op, workspace_id)));
  const std::optional<SyncConfig> cfg = config();
  if (!cfg) return false;
  auto write = account_boundary::begin_write(cfg->account_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  identity::User actor = identity::current_user();
  const OutboxChange change{std::string(workspace_id), std::string(entity_type),
                            std::string(entity_id),    std::string(op),
                            std::nullopt,              std::move(actor.id),
                            std::move(actor.name),     std::string(summary)};
  const std::string line = payload_text == "null" ? outbox_line(change)
                                                  : line_with_payload_text(change, payload_text);
  return append_outbox_lines(workspace_id, line);
}

namespace outbox_detail {

std::expected<bool, AppError> append_under(const SyncConfig& config, std::string_view workspace_id,
                                           std::string_view entity_type,
                                           std::string_view entity_id, std::string_view op,
                                           std::optional<nlohmann::json> payload,
                                           std::string_view summary) {
  // Held to the end: a transition cannot start meanwhile, and a change queued under an older
  // account never lands in the new account's outbox.
  auto write = account_boundary::begin_write(config.account_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  identity::User actor = identity::current_user();
  OutboxChange change{std::string(workspace_id), std::string(entity_type), std::string(entity_id),
                      std::string(op),           std::move(payload),       std::move(actor.id),
                      std::move(actor.name),     std::string(summary)};
  if (change.payload && change.payload->is_null()) change.payload.reset();
  const std::string line = outbox_line(change);
  return append_outbox_lines(workspace_id, line);
}

}  // namespace outbox_detail

void set_outbox_cap_for_testing(std::optional<std::uint64_t> cap) { g_outbox_cap.replace(cap); }

std::expected<void, AppError> quarantine_outbox_line(std::string_view workspace_id,
                                                     const fs::path& segment, std::uint64_t line,
                                                     std::string_view raw, std::string_view error) {
  auto folder = workspace_file(workspace_id, kQuarantineSuffix);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code ec;
  fsutil::create_private_dirs(*folder, ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));

  const std::string segment_name = segment.filename().native();
  std::array<std::uint8_t, 8> number{};
  for (std::size_t i = 0; i < number.size(); ++i)
    number[i] = static_cast<std::uint8_t>(line >> (8 * (number.size() - 1 - i)));
  hash::Sha256 inner;
  inner.update(segment_name);
  inner.update(hash::ByteSpan(number));
  inner.update(raw);
  const hash::Digest256 digest = inner.finish();
  const fs::path file = *folder / (hash::sha256_hex(hash::ByteSpan(digest)) + ".json");
  if (fs::exists(file, ec)) return {};

  const OutboxQuarantineRecord record{std::string(workspace_id),
                                      text::from_utf8_lossy(segment_name),
                                      line,
                                      std::string(error),
                                      hash::base64_encode(raw),
                                      timefmt::rfc3339(clock().now_utc())};
  // write_atomic flushes the folder after the rename.
  return fsutil::write_atomic(file, json::to_pretty(record));
}

}  // namespace zorv::sync
