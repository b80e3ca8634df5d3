#pragma once
// The one implementation behind the client and talent stores (clients.hpp, talent.hpp): the
// twins differ only in their registry table, their nouns, the file that holds their row in
// their folder and how a project links to them, which EntityTraits states. Instantiated for
// types::Client and types::Talent in entity_store.cpp.
//
// Every operation that changes registry.json runs its load-change-save cycle under the registry
// ownership lock; sync queueing and activity entries follow after the lock is released and
// never fail the operation. Failures throw AppError.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "memory/distill_lock.hpp"
#include "types/cards.hpp"
#include "types/registry.hpp"

namespace zorv::registry::internal {

template <class Row> struct EntityTraits;

template <> struct EntityTraits<types::Client> {
  static constexpr std::string_view kNoun = "Client";
  static constexpr std::string_view kType = "client";
  static constexpr std::string_view kRowFile = "client.json";
  static std::vector<types::Client>& rows(types::Registry& r) { return r.clients; }
  static bool links(const types::Project& p, std::string_view id) {
    return p.client_id && *p.client_id == id;
  }
  static void drop_link(types::Project& p, std::string_view) { p.client_id.reset(); }
};

template <> struct EntityTraits<types::Talent> {
  static constexpr std::string_view kNoun = "Talent";
  static constexpr std::string_view kType = "talent";
  static constexpr std::string_view kRowFile = "talent.json";
  static std::vector<types::Talent>& rows(types::Registry& r) { return r.talents; }
  static bool links(const types::Project& p, std::string_view id) {
    return std::find(p.talent_ids.begin(), p.talent_ids.end(), id) != p.talent_ids.end();
  }
  static void drop_link(types::Project& p, std::string_view id) {
    std::erase(p.talent_ids, std::string(id));
  }
};

// data_root() / "clients": the folders of clients and talent alike. Creates nothing.
std::filesystem::path entities_root();
// data_root() / ".entity-delete-staging". Creates nothing.
std::filesystem::path entity_delete_staging_dir();

// Client 404 "<Noun> <id> not found".
AppError entity_not_found(std::string_view noun, std::string_view id);

template <class Row>
Row require_entity_in_org(std::string_view id, std::string_view org_id);

// A new row: a fresh id, `fill` sets the fields of the kind, its folder with the row file and an
// empty profile, the registry row, then its activity entry, sync upsert and default project.
template <class Row>
Row create_entity(std::string_view name, std::string_view monogram, std::string_view color,
                  std::optional<std::string_view> org_id, const std::function<void(Row&)>& fill);

// Changes one row under the ownership lock, saves, queues its upsert; answers the new row.
template <class Row>
Row update_entity(std::string_view id, const std::function<void(Row&)>& change);

types::EntityLookups& entity_lookups();

// The colour edit: the trimmed colour replaces the stored one; a blank colour leaves it (the row
// is still saved and queued).
template <class Row>
Row update_entity_color(std::string_view id, std::string_view color);
// The monogram edit: the first character of the trimmed monogram in upper case, or of the name
// when the monogram is blank.
template <class Row>
Row update_entity_monogram(std::string_view id, std::string_view monogram);

// The cards of the rows of `org_id` (of every row when none is given), most projects first,
// equal counts by name in byte order.
template <class Row, class Card>
std::vector<Card> entity_cards(const types::Registry& registry, const std::vector<Row>& rows,
                               std::optional<std::string_view> org_id,
                               Card (*build)(const Row&, const types::Registry&,
                                             types::EntityLookups&)) {
  std::vector<Card> cards;
  for (const Row& row : rows) {
    if (org_id && (!row.org_id || *row.org_id != *org_id)) continue;
    cards.push_back(build(row, registry, entity_lookups()));
  }
  std::stable_sort(cards.begin(), cards.end(), [](const Card& a, const Card& b) {
    if (a.project_count != b.project_count) return a.project_count > b.project_count;
    return a.name < b.name;
  });
  return cards;
}

// The picture file in the entity's folder: picture.<ext> for png, jpg, jpeg, webp, gif, in that
// order of preference.
std::optional<std::filesystem::path> find_entity_picture(std::string_view id);
// Replaces the entity's picture (both texts must be path segments); answers the file's path.
std::string set_entity_picture(std::string_view id, std::string_view file_name,
                               std::span<const std::uint8_t> bytes);

// The detail and card builders' look-ups over the entity folders and project chat histories.
types::EntityLookups& entity_lookups();
types::ProjectDirFn project_dir_fn();

// Queues a row's upsert for sync; a failure is logged and the row waits for sync's recovery.
void queue_entity_upsert(const types::Client& row) noexcept;
void queue_entity_upsert(const types::Talent& row) noexcept;

// Writes each project's project.json from `projects`, saves `registry`, and when the save fails
// puts every project.json back as it was before (then rethrows the save's error).
void save_with_project_files(const types::Registry& registry,
                             const std::vector<types::Project>& projects);

// The guarded delete shared by clients and talent (see clients.hpp).
template <class Row>
void delete_entity_from_org(std::string_view id, std::string_view org_id,
                            memory::DistillHolder lock);

}  // namespace zorv::registry::internal
