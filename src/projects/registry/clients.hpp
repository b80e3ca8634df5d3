#pragma once
// zorv::registry::clients: the client rows of the registry, their folders under "clients" in
// the data root (the row in "client.json", the profile, the memory feed, the picture) and their
// links to projects (a project has at most one client; a client lists its projects).
//
// Failures throw AppError: the refusals a user can act on are Client errors (404 "Client {} not
// found", 403 for another organisation), then the path-segment error, Io, Json and whatever
// save_registry refuses with. Changes of registry.json run under the registry ownership lock,
// taken here (the lock is not re-entrant: do not call these while holding it). Sync queueing and
// activity entries follow the save and never fail the operation. Any thread may call these.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/distill_lock.hpp"
#include "types/cards.hpp"
#include "types/registry.hpp"

namespace zorv::registry::clients {

// The client when it exists and belongs to `org_id`. Both ids must be path segments (the
// path-segment error otherwise); Client 404 "Client {id} not found"; Client 403 "That client
// does not belong to the captured workspace." for a client of no or another organisation.
types::Client require_client_in_org(std::string_view client_id, std::string_view org_id);

// A new client with a fresh id: an empty monogram becomes the name's first character in upper
// case, an empty colour "#6366f1", no organisation the registry's first one (if any). Writes
// its folder (client.json, an empty profile.json) and registry row, then creates a project
// "default" in its organisation and links it; a failure there is only logged, and the returned
// client lists the default project when the link succeeded.
types::Client create_client(std::string_view name, std::string_view monogram,
                            std::string_view color, std::optional<std::string_view> org_id);

// The client with the picture found in its folder, its profile, its linked project cards and
// counts. Client 404 when there is no such client.
types::ClientDetail get_client(std::string_view client_id);
// One card per client of the organisation (every client without one), most projects first,
// equal counts by name in byte order.
std::vector<types::ClientCard> list_clients(std::optional<std::string_view> org_id);

// The name as received; the colour trimmed (empty: unchanged); the monogram the first
// character of the trimmed value in upper case, or of the name when the value is blank. Each
// answers the saved row.
types::Client update_client_name(std::string_view client_id, std::string_view name);
types::Client update_client_color(std::string_view client_id, std::string_view color);
types::Client update_client_monogram(std::string_view client_id, std::string_view monogram);

// The social handles found by brand analysis: each handle that is given and not blank is stored
// trimmed; the others keep their value. The row is saved and queued even when nothing changed.
struct BrandSocials {
  std::optional<std::string> instagram;
  std::optional<std::string> tiktok;
  std::optional<std::string> twitter;
  std::optional<std::string> youtube;
};
types::Client apply_brand_socials(std::string_view client_id, const BrandSocials& socials);

// The registry's clients by id, each a copy of its row; a later row with an id already seen
// replaces the earlier one. Reads without the ownership lock; the loader's errors pass through.
std::map<std::string, types::Client, std::less<>> load_clients_map();

// The picture file in the entity's folder (picture.png, .jpg, .jpeg, .webp, .gif, the first that
// exists) as text; nothing when there is none or the folder cannot be named. Clients and talent
// alike; takes no lock.
std::optional<std::string> find_client_picture(std::string_view entity_id);
bool has_client_picture(std::string_view entity_id);

// Replaces the picture in the client's folder ("picture.<ext>", ext png, jpg, jpeg, webp or gif
// from the file name, png otherwise), written atomically with mode 0600. Both texts must be
// path segments. Neither reads nor changes the registry. Answers the file's path.
std::string set_client_picture(std::string_view client_id, std::string_view file_name,
                               std::span<const std::uint8_t> bytes);

// Gives the project this client (taking it from any other client). Client 404 for a missing
// project or client, 403 "A project and client must belong to the same workspace.". The
// project's project.json is put back as it was when the registry save fails.
void link_client_to_project(std::string_view project_id, std::string_view client_id);
// Takes the project from its client, if it has one. A project id that names no project changes
// nothing.
void unlink_client_from_project(std::string_view project_id);

// Deletes the client of `org_id` for good. `lock` is the client's held distillation lock; it is
// released when the call returns, on every outcome. Refusals (nothing changed): the
// path-segment error for `org_id`, 404, 403 "That client does not belong to the captured
// workspace.". Steps: the sync journal of the delete, a manifest and the client's folder staged
// in ".entity-delete-staging", the links removed from its projects (rows and project.json), the
// registry save; a failure up to there undoes them all. Then the registry backups are scrubbed,
// the delete published, the staged folder and manifest removed, and "client.deleted" logged. A
// crash at any step is settled at the next start (recover_staged_entity_deletions).
void delete_client_from_org_with_feed_guard(std::string_view client_id, std::string_view org_id,
                                            memory::DistillHolder lock);

}  // namespace zorv::registry::clients
