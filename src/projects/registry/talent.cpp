/*
 * Reads and edits the talent rows of the registry and keeps their links with projects equal on
 * both sides. Changes to a single row go through the shared entity templates, which get the edit
 * as a lambda or a value. Linking and unlinking touch two rows, so they do the work here: take
 * registry ownership, load, edit both rows, save together with the project file, then queue the
 * changed rows for the outbox once the lock is released. A save that throws therefore queues
 * nothing.
 */
#include "registry/talent.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"
#include "core/time.hpp"
#include "registry/internal/entity_store.hpp"
#include "registry/internal/files.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"

namespace zorv::registry::talent {

namespace {

using types::Project;
using types::Talent;

// The pointer leads into the registry passed in, so an edit through it is what a later save
// writes. It holds only as long as that registry lives and its project list is not resized.
Project* find_project(Registry& r, std::string_view id) {
  auto it = std::find_if(r.projects.begin(), r.projects.end(),
                         [&](const Project& p) { return p.id == id; });
  return it == r.projects.end() ? nullptr : &*it;
}

Talent* find_talent(Registry& r, std::string_view id) {
  auto it = std::find_if(r.talents.begin(), r.talents.end(),
                         [&](const Talent& t) { return t.id == id; });
  return it == r.talents.end() ? nullptr : &*it;
}

// Leaves the list as it is when the id is present, so linking the same pair twice keeps one entry
// on each side.
bool add_id(std::vector<std::string>& ids, std::string_view id) {
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
  ids.emplace_back(id);
  return true;
}

}  // namespace

Talent require_talent_in_org(std::string_view talent_id, std::string_view org_id) {
  return internal::require_entity_in_org<Talent>(talent_id, org_id);
}

Talent create_talent(std::string_view name, std::string_view monogram, std::string_view color,
                     std::vector<std::string> talent_types, std::optional<std::string_view> org_id) {
  return internal::create_entity<Talent>(name, monogram, color, org_id, [&](Talent& t) {
    t.talent_types = std::move(talent_types);
  });
}

types::TalentDetail get_talent(std::string_view talent_id) {
  Registry reg = load_registry();
  const Talent* row = find_talent(reg, talent_id);
  if (!row) throw internal::entity_not_found("Talent", talent_id);
  return types::build_talent_detail(*row, reg, internal::entity_lookups(), internal::project_dir_fn());
}

std::vector<types::TalentCard> list_talents(std::optional<std::string_view> org_id) {
  const Registry reg = load_registry();
  return internal::entity_cards(reg, reg.talents, org_id, &types::build_talent_card);
}

Talent update_talent_name(std::string_view talent_id, std::string_view name) {
  return internal::update_entity<Talent>(talent_id, [&](Talent& t) { t.name = std::string(name); });
}

Talent update_talent_color(std::string_view talent_id, std::string_view color) {
  return internal::update_entity_color<Talent>(talent_id, color);
}

Talent update_talent_monogram(std::string_view talent_id, std::string_view monogram) {
  return internal::update_entity_monogram<Talent>(talent_id, monogram);
}

Talent update_talent_booking(std::string_view talent_id,
                             std::optional<std::vector<types::AvailabilityWindow>> availability,
                             std::optional<std::vector<types::TalentHold>> holds,
                             std::optional<std::string> rate_note) {
  // Three separate choices: the lambda changes just the parts that were given. It moves the values
  // out of the arguments, so it has its full effect on one run only.
  return internal::update_entity<Talent>(talent_id, [&](Talent& t) {
    if (availability) t.availability = std::move(*availability);
    if (holds) t.holds = std::move(*holds);
    if (rate_note) {
      if (text::trim(*rate_note).empty())
        t.rate_note.reset();
      else
        t.rate_note = std::move(*rate_note);
    }
  });
}

void link_talent_to_project(std::string_view project_id, std::string_view talent_id) {
  internal::check_store_id(project_id);
  Project project;
  Talent talent;
  {
    RegistryOwnership lock = lock_registry_ownership();
    Registry reg = load_registry();
    Project* p = find_project(reg, project_id);
    if (!p) throw AppError::client(404, "Project " + std::string(project_id) + " not found");
    Talent* t = find_talent(reg, talent_id);
    if (!t) throw internal::entity_not_found("Talent", talent_id);
    // Compared before either list is edited, so a refusal leaves both rows as loaded. Two rows
    // without a workspace compare equal and may be linked.
    if (p->org_id != t->org_id) {
      throw AppError::client(403, "A project and talent must belong to the same workspace.");
    }
    add_id(t->project_ids, project_id);
    add_id(p->talent_ids, talent_id);
    p->updated_at = timefmt::now_rfc3339();
    // Copies are taken after the edits, because the pointers end with the registry at the close of
    // this block while the outbox calls below still need both rows.
    project = *p;
    talent = *t;
    internal::save_with_project_files(reg, {project});
  }
  neighbours().outbox->enqueue_project_upsert(project);
  internal::queue_entity_upsert(talent);
}

void unlink_talent_from_project(std::string_view project_id, std::string_view talent_id) {
  internal::check_store_id(project_id);
  std::optional<Project> project;
  std::optional<Talent> talent;
  {
    RegistryOwnership lock = lock_registry_ownership();
    Registry reg = load_registry();
    Project* p = find_project(reg, project_id);
    // Either side may be missing. If the project row has gone but the talent still lists it, the
    // talent's half of the link is removed alone, which clears up a leftover link.
    Talent* t = find_talent(reg, talent_id);
    if (p) {
      std::erase(p->talent_ids, std::string(talent_id));
      p->updated_at = timefmt::now_rfc3339();
      project = *p;
    }
    if (t) {
      std::erase(t->project_ids, std::string(project_id));
      talent = *t;
    }
    // With neither row found there is nothing to change, so no save happens and nothing is queued.
    if (!p && !t) return;
    // The list of project files is empty when only the talent row was found, as there is no
    // project row to write from.
    internal::save_with_project_files(reg, project ? std::vector<Project>{*project}
                                                   : std::vector<Project>{});
  }
  // Each side is queued only if its row was found and changed above.
  if (project) neighbours().outbox->enqueue_project_upsert(*project);
  if (talent) internal::queue_entity_upsert(*talent);
}

void delete_talent_from_org_with_feed_guard(std::string_view talent_id, std::string_view org_id,
                                            memory::DistillHolder lock) {
  internal::delete_entity_from_org<Talent>(talent_id, org_id, std::move(lock));
}

}  // namespace zorv::registry::talent
