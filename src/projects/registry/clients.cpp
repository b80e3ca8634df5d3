/*
 * Reads and changes the client rows of the registry, each call starting from a freshly loaded
 * copy. Plain row edits, creation and deletion go to the shared entity templates in internal,
 * instantiated for Client. The code worked out here is the project link, which is held twice: as
 * the project's client_id and in the client's project_ids. Linking and unlinking change both sides
 * in one registry save under the ownership lock, and queue sync from copies once the lock is
 * released.
 */
#include "registry/clients.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"
#include "core/time.hpp"
#include "registry/internal/entity_store.hpp"
#include "registry/internal/files.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry::clients {

namespace {

using types::Client;
using types::Project;

// The pointer goes into r.projects, so it holds only while that registry lives and the vector is
// not resized. Null when no row has the id.
Project* find_project(Registry& r, std::string_view id) {
  auto it = std::find_if(r.projects.begin(), r.projects.end(),
                         [&](const Project& p) { return p.id == id; });
  return it == r.projects.end() ? nullptr : &*it;
}

Client* find_client(Registry& r, std::string_view id) {
  auto it = std::find_if(r.clients.begin(), r.clients.end(),
                         [&](const Client& c) { return c.id == id; });
  return it == r.clients.end() ? nullptr : &*it;
}

// Removes every occurrence, so a duplicated id leaves no remnant. The answer tells
// link_client_to_project which clients really changed and need queueing.
bool erase_id(std::vector<std::string>& ids, std::string_view id) {
  return std::erase_if(ids, [&](const std::string& s) { return s == id; }) > 0;
}

}  // namespace

Client require_client_in_org(std::string_view client_id, std::string_view org_id) {
  return internal::require_entity_in_org<Client>(client_id, org_id);
}

Client create_client(std::string_view name, std::string_view monogram, std::string_view color,
                     std::optional<std::string_view> org_id) {
  return internal::create_entity<Client>(name, monogram, color, org_id, {});
}

types::ClientDetail get_client(std::string_view client_id) {
  Registry reg = load_registry();
  // Points into reg, which therefore has to stay alive until the detail is built.
  const Client* row = find_client(reg, client_id);
  if (!row) throw internal::entity_not_found("Client", client_id);
  return types::build_client_detail(*row, reg, internal::entity_lookups(), internal::project_dir_fn());
}

std::vector<types::ClientCard> list_clients(std::optional<std::string_view> org_id) {
  const Registry reg = load_registry();
  return internal::entity_cards(reg, reg.clients, org_id, &types::build_client_card);
}

Client update_client_name(std::string_view client_id, std::string_view name) {
  return internal::update_entity<Client>(client_id, [&](Client& c) { c.name = std::string(name); });
}

Client update_client_color(std::string_view client_id, std::string_view color) {
  return internal::update_entity_color<Client>(client_id, color);
}

Client update_client_monogram(std::string_view client_id, std::string_view monogram) {
  return internal::update_entity_monogram<Client>(client_id, monogram);
}

Client apply_brand_socials(std::string_view client_id, const BrandSocials& socials) {
  return internal::update_entity<Client>(client_id, [&](Client& c) {
    const auto store = [](std::optional<std::string>& field, const std::optional<std::string>& given) {
      if (!given) return;
      const std::string_view trimmed = text::trim(*given);
      // "  acme " is stored as "acme", while "   " keeps the handle already in the row. A handle
      // can thus be replaced here but not cleared.
      if (!trimmed.empty()) field = std::string(trimmed);
    };
    store(c.instagram, socials.instagram);
    store(c.tiktok, socials.tiktok);
    store(c.twitter, socials.twitter);
    store(c.youtube, socials.youtube);
  });
}

std::map<std::string, Client, std::less<>> load_clients_map() {
  const Registry reg = load_registry();
  std::map<std::string, Client, std::less<>> by_id;
  // insert_or_assign lets the later of two rows with one id win, whereas find_client answers the
  // earlier one.
  for (const Client& c : reg.clients) by_id.insert_or_assign(c.id, c);
  return by_id;
}

std::optional<std::string> find_client_picture(std::string_view entity_id) {
  const auto path = internal::find_entity_picture(entity_id);
  if (!path) return std::nullopt;
  return internal::path_text(*path);
}

bool has_client_picture(std::string_view entity_id) {
  return internal::find_entity_picture(entity_id).has_value();
}

std::string set_client_picture(std::string_view client_id, std::string_view file_name,
                               std::span<const std::uint8_t> bytes) {
  // Both texts are checked before the lock is taken and before either is used to store a file.
  internal::check(fsutil::safe_segment(client_id));
  internal::check(fsutil::safe_segment(file_name));
  // Held while the picture is written, so that a deletion cannot slip in between.
  RegistryOwnership lock = lock_registry_ownership();
  {
    // Loaded only to prove that the client exists. The copy is dropped at the end of this block,
    // while the lock stays held through the picture write.
    Registry reg = load_registry();
    if (!find_client(reg, client_id)) throw internal::entity_not_found("Client", client_id);
  }
  return internal::set_entity_picture(client_id, file_name, bytes);
}

// Moves the link in one cycle: the project row is pointed at the client, then the id is added to
// that client's list and removed from all others. Every refusal comes before the first change to a
// row.
void link_client_to_project(std::string_view project_id, std::string_view client_id) {
  internal::check_store_id(project_id);
  Project project;
  std::vector<Client> changed;
  {
    RegistryOwnership lock = lock_registry_ownership();
    Registry reg = load_registry();
    Project* p = find_project(reg, project_id);
    if (!p) throw AppError::client(404, "Project " + std::string(project_id) + " not found");
    const Client* target = find_client(reg, client_id);
    if (!target) throw internal::entity_not_found("Client", client_id);
    if (p->org_id != target->org_id) {
      throw AppError::client(403, "A project and client must belong to the same workspace.");
    }
    p->client_id = std::string(client_id);
    p->updated_at = timefmt::now_rfc3339();
    // Walks all clients instead of only the project's previous one, so a stale entry in any list
    // goes too. If p1 is listed by A and is linked to B, A loses it, B gains it and both are
    // queued. Linking B again leaves `changed` empty, yet the project is still stamped and saved.
    for (Client& c : reg.clients) {
      if (c.id == client_id) {
        if (std::find(c.project_ids.begin(), c.project_ids.end(), project_id) == c.project_ids.end()) {
          c.project_ids.emplace_back(project_id);
          // Copied after the edit, because the copy is what gets queued once reg is gone.
          changed.push_back(c);
        }
      } else if (erase_id(c.project_ids, project_id)) {
        changed.push_back(c);
      }
    }
    project = *p;
    internal::save_with_project_files(reg, {project});
  }
  // Reached only when the save did not throw, so nothing is queued for a link that was not stored.
  neighbours().outbox->enqueue_project_upsert(project);
  for (const Client& c : changed) internal::queue_entity_upsert(c);
}

void unlink_client_from_project(std::string_view project_id) {
  internal::check_store_id(project_id);
  Project project;
  std::optional<Client> former;
  {
    RegistryOwnership lock = lock_registry_ownership();
    Registry reg = load_registry();
    Project* p = find_project(reg, project_id);
    if (!p) return;
    if (p->client_id) {
      // The named client may have no row any more. The project's side is cleared all the same, and
      // `former` stays empty, so no client is queued.
      if (Client* c = find_client(reg, *p->client_id)) {
        erase_id(c->project_ids, project_id);
        former = *c;
      }
    }
    // Cleared only after the lookup above, which needs the old id to find the client.
    p->client_id.reset();
    p->updated_at = timefmt::now_rfc3339();
    project = *p;
    internal::save_with_project_files(reg, {project});
  }
  neighbours().outbox->enqueue_project_upsert(project);
  if (former) internal::queue_entity_upsert(*former);
}

void delete_client_from_org_with_feed_guard(std::string_view client_id, std::string_view org_id,
                                            memory::DistillHolder lock) {
  // Ownership of the held distillation lock passes on with the move, so the caller no longer has
  // it to release.
  internal::delete_entity_from_org<Client>(client_id, org_id, std::move(lock));
}

}  // namespace zorv::registry::clients
