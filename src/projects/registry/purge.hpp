#pragma once
// zorv::registry purge: the permanent deletion of a trashed project, its write-ahead journal
// (".project-purge-pending/<id>.json" in the data root), the recovery of interrupted purges at
// start-up and the cancellation of a purge whose project is live again.
//
// Every operation here runs under the registry ownership lock: purge_project and
// recover_project_purge_transactions take it, the others expect the caller to hold it.
// Failures throw AppError.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/registry.hpp"

namespace zorv::registry {

struct PurgeEntityUpsert {
  std::string id;
  std::string created_at;
  bool operator==(const PurgeEntityUpsert&) const = default;
};

struct ProjectPurgeJournal {
  std::string project_id;
  std::optional<std::string> org_id;
  std::string project_created_at;
  bool graph_upserts_recorded = false;
  std::vector<PurgeEntityUpsert> client_upserts;
  std::vector<PurgeEntityUpsert> talent_upserts;
  bool ready_to_remove = false;
  bool operator==(const ProjectPurgeJournal&) const = default;
};

struct PurgeGraphPublication {
  std::filesystem::path journal_path;
  std::optional<std::string> org_id;
  std::vector<types::Client> clients;
  std::vector<types::Talent> talent;
};

// root / ".project-purge-pending" / "<id>.json"; the path-segment error for a bad id.
std::filesystem::path project_purge_journal_path_in(const std::filesystem::path& root,
                                                    std::string_view project_id);
std::string project_purge_journal_text(const ProjectPurgeJournal& journal);
// Reader of the journal file; Json error for a document that is not a journal.
ProjectPurgeJournal parse_project_purge_journal(std::string_view text);
void write_project_purge_journal(const std::filesystem::path& path,
                                 const ProjectPurgeJournal& journal);
void validate_project_purge_journal(const ProjectPurgeJournal& journal);
// The journal a purge of `project` (read from its trash identity file) must use: the stored one
// of the same incarnation, or a new one written durably.
std::pair<std::filesystem::path, ProjectPurgeJournal> journal_project_purge_in(
    const std::filesystem::path& root, const types::Project& project);

void purge_project(std::string_view id);
std::optional<PurgeGraphPublication> finish_project_purge_locked(const std::filesystem::path& root,
                                                                 types::Registry& registry,
                                                                 const std::filesystem::path& path,
                                                                 ProjectPurgeJournal& journal);
bool publish_purge_graph_changes(const PurgeGraphPublication& publication);
bool cancel_purge_for_live_project(const std::filesystem::path& root,
                                   const std::vector<types::Project>& live,
                                   const std::filesystem::path& path,
                                   const ProjectPurgeJournal& journal);
// Finishes or cancels every pending purge. A journal that cannot be read, or whose purge refuses
// before changing anything for a reason a retry cannot change (Config errors: another
// incarnation, a missing identity file), is moved to ".quarantine/project-purge-pending/" with
// the error beside it and the pass goes on. A refusal after the registry change landed (the
// backup scrub meeting a newer incarnation) keeps the journal in place with a warning. Other
// failures are thrown after every journal was tried.
std::uint32_t recover_project_purge_transactions();

}  // namespace zorv::registry
