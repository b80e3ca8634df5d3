/*
 * Takes one deleted row, identified by id, organisation and creation time, out of the registry
 * backups together with the links to it. Each backup is parsed, refused if the id stands there
 * with another creation time, stripped in memory and written back only when something changed.
 * Backups are finished one at a time, so an error part-way leaves the earlier ones scrubbed; a
 * repeated run finds nothing to change in those.
 */
#include "registry/backup_scrub.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "json/json.hpp"
#include "registry/internal/files.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "types/registry.hpp"

namespace zorv::registry {

namespace {

using internal::check;

// Two empty organisations compare equal, so a row without one matches only a delete without one.
template <class Row>
bool is_target(const Row& row, std::string_view id, const std::optional<std::string>& org_id) {
  return row.id == id && row.org_id == org_id;
}

// Links carry only the id, so they cannot tell which incarnation they mean. Refusing before
// anything is dropped keeps the links of a row created at another time intact.
template <class Row>
void refuse_newer(const std::vector<Row>& rows, std::string_view type, std::string_view id,
                  const std::optional<std::string>& org_id, std::string_view created_at,
                  const std::filesystem::path& backup) {
  for (const Row& r : rows) {
    if (is_target(r, id, org_id) && r.created_at != created_at) {
      throw AppError::config("refusing to scrub " + std::string(type) + " " + std::string(id) +
                             " backup " + internal::path_text(backup) +
                             " because that id belongs to a newer incarnation");
    }
  }
}

template <class Row>
void drop_rows(std::vector<Row>& rows, std::string_view id,
               const std::optional<std::string>& org_id, std::string_view created_at) {
  std::erase_if(rows, [&](const Row& r) {
    return is_target(r, id, org_id) && r.created_at == created_at;
  });
}

}  // namespace

std::uint32_t scrub_registry_backups_for_deleted_entity(const std::filesystem::path& registry_file,
                                                        std::string_view entity_type,
                                                        std::string_view id,
                                                        const std::optional<std::string>& org_id,
                                                        std::string_view created_at) {
  check(fsutil::safe_segment(id));
  if (org_id) check(fsutil::safe_segment(*org_id));
  std::uint32_t rewritten = 0;
  for (const std::filesystem::path& backup : fsutil::newest_backups(registry_file)) {
    const std::optional<std::string> text = internal::read_file(backup);
    // A listed backup that has gone since stops the scrub instead of being passed over as done.
    if (!text) {
      throw AppError::io(IoKind::NotFound, internal::path_text(backup) + " vanished");
    }
    auto parsed = json::from_text<types::Registry>(*text);
    if (!parsed) {
      // A backup nothing can read holds no row to scrub; it goes aside so that neither this
      // scrub nor a restore from backups trips on it again.
      check(fsutil::quarantine_file(backup, parsed.error().to_app_error()));
      continue;
    }
    types::Registry r = std::move(*parsed);
    if (entity_type == "project") {
      refuse_newer(r.projects, entity_type, id, org_id, created_at, backup);
    } else if (entity_type == "client") {
      refuse_newer(r.clients, entity_type, id, org_id, created_at, backup);
    } else if (entity_type == "talent") {
      refuse_newer(r.talents, entity_type, id, org_id, created_at, backup);
    } else {
      throw AppError::config("unsupported pending registry delete type " +
                             std::string(entity_type));
    }
    // Comparing the serialised registry before and after covers the row and all its links with one
    // test. Both texts come from the parsed value, so differences in the file's formatting alone
    // cause no rewrite.
    const std::string before = json::to_compact(r);
    if (entity_type == "project") {
      drop_rows(r.projects, id, org_id, created_at);
      // Links go even when the backup no longer holds the project row itself. Rows of other
      // organisations keep theirs, since the same id may name another project there.
      for (types::Client& c : r.clients) {
        if (c.org_id == org_id) std::erase(c.project_ids, std::string(id));
      }
      for (types::Talent& t : r.talents) {
        if (t.org_id != org_id) continue;
        std::erase(t.project_ids, std::string(id));
        // A hold is removed whole, as it belongs to the one project it names.
        std::erase_if(t.holds, [&](const types::TalentHold& h) { return h.project_id == id; });
      }
    } else if (entity_type == "client") {
      drop_rows(r.clients, id, org_id, created_at);
      for (types::Project& p : r.projects) {
        if (p.org_id == org_id && p.client_id == id) p.client_id.reset();
      }
    } else {
      // Only "talent" gets here: other types have thrown at the refusal step above.
      drop_rows(r.talents, id, org_id, created_at);
      for (types::Project& p : r.projects) {
        if (p.org_id == org_id) std::erase(p.talent_ids, std::string(id));
      }
    }
    if (json::to_compact(r) == before) continue;
    check(fsutil::write_atomic(backup, json::to_pretty(r)));
    ++rewritten;
  }
  return rewritten;
}

}  // namespace zorv::registry
