#pragma once
// The registry mutation journal: a durable file, written before a project, client or talent is
// deleted or a project is restored, that names the entity, the operation and the registry rows
// whose links the change touches (its graph rows). After the local change the journal is
// published to the outbox (the graph rows as upserts first, then the delete) and removed; a
// journal left by a crash or a signed-out spell is finished by the recovery pass, which start-up
// runs (its failure ends the start) and the sync passes run.
//
// One journal is one file "activity/registry-pending-deletes/<uuid v4>.json" under the data
// root: a pretty RegistryDeleteJournal. Only names ending in ".json" belong to the journal.
//
// Locks: none of its own. Writers hold the registry ownership lock from the journal write to the
// publish; the recovery pass takes the account write and then that lock. Queueing takes the
// account write and the outbox and field-stamp locks inside. Any thread.
// Errors: the journal operations throw AppError; validation and the recovery pass answer it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"
#include "registry/neighbours.hpp"
#include "types/registry.hpp"

namespace zorv::sync {

// One registry row named by identity.
struct RegistryGraphUpsert {
  std::string entity_type;  // "project", "client" or "talent"
  std::string entity_id;
  std::string entity_created_at;    // the row's created_at as stored
  std::optional<std::string> org_id;  // absent and null both read as none; written as null
  bool operator==(const RegistryGraphUpsert&) const = default;
};

// "delete", the operation of a journal that does not name one.
std::string default_registry_delete_op();

// One pending registry mutation.
struct RegistryDeleteJournal {
  std::string org_id;
  std::string entity_type;
  std::string entity_id;
  std::string entity_created_at;
  std::string entity_op = default_registry_delete_op();  // "delete" or "upsert" (a restore)
  std::string summary;  // of the delete change
  std::vector<RegistryGraphUpsert> graph_upserts;  // sorted, no neighbours equal
  bool operator==(const RegistryDeleteJournal&) const = default;
};

}  // namespace zorv::sync

template <> struct zorv::json::Describe<zorv::sync::RegistryGraphUpsert> {
  using T = zorv::sync::RegistryGraphUpsert;
  static constexpr std::string_view name = "RegistryGraphUpsert";
  static constexpr auto fields = ::zorv::json::field_table(
      field("entity_type", &T::entity_type), field("entity_id", &T::entity_id),
      field("entity_created_at", &T::entity_created_at), field("org_id", &T::org_id, Default()));
};

template <> struct zorv::json::Describe<zorv::sync::RegistryDeleteJournal> {
  using T = zorv::sync::RegistryDeleteJournal;
  static constexpr std::string_view name = "RegistryDeleteJournal";
  static constexpr auto fields = ::zorv::json::field_table(
      field("org_id", &T::org_id), field("entity_type", &T::entity_type),
      field("entity_id", &T::entity_id), field("entity_created_at", &T::entity_created_at),
      field("entity_op", &T::entity_op, Default(zorv::sync::default_registry_delete_op)),
      field("summary", &T::summary), field("graph_upserts", &T::graph_upserts, Default()));
};

namespace zorv::sync {

using registry::PendingRegistryDelete;

inline constexpr std::string_view kPendingRegistryDeleteDirName = "registry-pending-deletes";

// data_root / "activity" / "registry-pending-deletes". Creates nothing.
std::filesystem::path pending_registry_delete_dir_in(const std::filesystem::path& data_root);

// A journal file's bytes, strictly: unknown keys skipped, the array form accepted, texts naming
// "struct RegistryDeleteJournal" with the line and column of the fault.
[[nodiscard]] std::expected<RegistryDeleteJournal, json::JsonError> read_registry_delete_journal(
    std::string_view bytes);
// The file's layout: two-space indent, no final line feed.
std::string registry_delete_journal_text(const RegistryDeleteJournal& journal);

// Whether a journal may be written, counted as pending or replayed: safe workspace and entity
// ids, a known operation and entity type, and graph rows that are safe, typed and owned by the
// journal's workspace. The first failure in that order.
[[nodiscard]] std::expected<void, AppError> validate_registry_delete_journal(
    const RegistryDeleteJournal& journal);

RegistryGraphUpsert registry_graph_upsert(std::string_view entity_type, std::string_view entity_id,
                                          std::string_view entity_created_at,
                                          const std::optional<std::string>& org_id);

// A row of the registry given to current_registry_graph_row; it points into that registry.
using RegistryRowRef =
    std::variant<const types::Client*, const types::Talent*, const types::Project*>;
// The first row of the graph row's type with its id, created_at and org_id (both absent or both
// equal); none for another type or no match.
std::optional<RegistryRowRef> current_registry_graph_row(const types::Registry& registry,
                                                         const RegistryGraphUpsert& row);
// The org_id of the first project, client or talent with that id; none for no row, a row
// without workspace or any other type ("workspace" included).
std::optional<std::string> local_registry_owner(const types::Registry& registry,
                                                std::string_view entity_type,
                                                std::string_view entity_id);

// Journal writes under the data root in use. None, with nothing written, for an absent or blank
// workspace. `projects`, `clients` and `talents` are the caller's copies, taken before its
// change, of the rows whose links the change touches; rows without a workspace are never
// published and are left out.
std::optional<PendingRegistryDelete> journal_registry_delete(
    const std::optional<std::string>& org_id, std::string_view entity_type,
    std::string_view entity_id, std::string_view entity_created_at,
    const std::vector<types::Project>& projects, const std::vector<types::Client>& clients,
    const std::vector<types::Talent>& talents, std::string_view summary);
std::optional<PendingRegistryDelete> journal_registry_upsert(
    const std::optional<std::string>& org_id, std::string_view entity_type,
    std::string_view entity_id, std::string_view entity_created_at,
    const std::vector<types::Project>& projects, const std::vector<types::Client>& clients,
    const std::vector<types::Talent>& talents, std::string_view summary);
// The write itself under `data_root`: validated, then written durably (the file, its folder,
// "activity" and the data root flushed). A failure after the file was written leaves it for
// the recovery.
PendingRegistryDelete journal_registry_mutation_in(
    const std::filesystem::path& data_root, std::string_view org_id, std::string_view entity_type,
    std::string_view entity_id, std::string_view entity_created_at, std::string_view entity_op,
    const std::vector<types::Project>& projects, const std::vector<types::Client>& clients,
    const std::vector<types::Talent>& talents, std::string_view summary);

// Queues what the journal asks for against `registry` (the one after the local change): for an
// "upsert" the entity's own row first (false when it is gone), then each graph row still present
// in journal order, then for a "delete" the delete change. True when everything is queued; false
// at the first change not queued (signed out, the outbox declined), the rest waiting for the
// next attempt.
bool publish_registry_journal(const RegistryDeleteJournal& journal, const types::Registry& registry);
// Reads the journal back from its file, publishes it and removes the file on true. A file
// already gone was finished by a recovery pass: true.
bool publish_registry_delete(const PendingRegistryDelete& pending, const types::Registry& registry);
bool publish_registry_mutation(const PendingRegistryDelete& pending,
                               const types::Registry& registry);
// Removes the journal of a change that did not happen. A missing file is success.
void cancel_registry_delete(const PendingRegistryDelete& pending);
// Removes a journal file and flushes its folder; "not found" is tolerated on both.
void remove_pending_registry_delete(const std::filesystem::path& path);

// How the recovery pass logs a journal that fails: a warning on the sync passes; at start-up,
// where any failure ends the start, at error level, so that every broken file is named at once.
enum class JournalFailureLog : std::uint8_t { Warning, Error };

// One recovery pass over the journal folder under the account write for `generation` and the
// registry ownership lock: each journal in ascending path order is loaded, validated, cancelled
// when its delete never happened, dropped when its restored row is gone, and otherwise
// published and removed. Answers the journals resolved, or the first failure after every journal
// was tried. No folder: 0.
[[nodiscard]] std::expected<std::uint64_t, AppError> reconcile_pending_registry_deletes_at(
    std::uint64_t generation, JournalFailureLog failures = JournalFailureLog::Warning);

// Start-up, once, before the first pass: the journals "activity/registry-journal/*.json" of
// builds before this journal become journals of its layout, each old file removed once its new
// one is durable. A file that does not convert stays with a warning. Answers the files converted.
std::uint64_t convert_registry_journal_leftovers();

// The registry's RegistryJournal slot served by these operations.
std::shared_ptr<registry::RegistryJournal> registry_journal_service();

}  // namespace zorv::sync
