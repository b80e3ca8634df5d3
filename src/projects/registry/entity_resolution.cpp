/*
 * Turns what a caller typed, an id or a name, into one client or talent of the active
 * organisation. Matching goes from strict to loose and stops at the first stage that finds
 * anything. A result that is not unique is refused instead of guessed.
 */
#include "registry/entity_resolution.hpp"

#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "registry/clients.hpp"
#include "registry/talent.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::registry {

namespace {

std::vector<EntityRef> candidates() {
  const std::optional<std::string> org = workspace::active_org_in(fsutil::data_root());
  std::optional<std::string_view> org_view;
  // The view borrows from `org`, which lives until both lists are built. Without an active
  // organisation the view stays empty and no filter is passed.
  if (org) org_view = *org;
  std::vector<EntityRef> out;
  for (const auto& card : clients::list_clients(org_view)) out.push_back({card.id, card.name, "client"});
  for (const auto& card : talent::list_talents(org_view)) out.push_back({card.id, card.name, "talent"});
  return out;
}

AppError ambiguous(std::string_view needle) {
  return AppError::client(400, "ambiguous_entity: \"" + std::string(needle) +
                                   "\" matches more than one Client or Talent \xE2\x80\x94 pass the id "
                                   "from list_clients / list_talents.");
}

}  // namespace

EntityRef resolve_entity(std::string_view needle) {
  const std::vector<EntityRef> all = candidates();
  for (const EntityRef& e : all) {
    // An exact id wins at once, even if another entity bears that text as its name.
    if (e.id == needle) return e;
  }
  // Folds ASCII letters only, so "ANNA" finds "Anna" but "É" does not match "é".
  const std::string folded = text::to_ascii_lowercase(needle);
  std::vector<const EntityRef*> hits;
  for (const EntityRef& e : all) {
    if (text::to_ascii_lowercase(e.name) == folded) hits.push_back(&e);
  }
  // Substrings count only when no full name matched: "Ann" picks "Ann" although "Annabel" exists.
  // With just "Annabel" and "Joanna", "anna" hits both and is refused.
  if (hits.empty()) {
    for (const EntityRef& e : all) {
      if (text::to_ascii_lowercase(e.name).find(folded) != std::string::npos) hits.push_back(&e);
    }
    if (hits.empty()) {
      throw AppError::client(400, "unknown_entity: no Client or Talent named \"" + std::string(needle) +
                                      "\". Call list_clients or list_talents.");
    }
  }
  if (hits.size() > 1) throw ambiguous(needle);
  return *hits.front();
}

}  // namespace zorv::registry
