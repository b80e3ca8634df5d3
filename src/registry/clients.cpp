/*
 * Looks up a client or talent in the registry and hands it out only if it belongs to the given
 * organisation. Both public functions share one template and differ in the list they search and
 * the nouns in the error texts.
 */
#include "registry/clients.hpp"

#include <algorithm>
#include <string>

#include "core/fsutil.hpp"
#include "registry/internal/files.hpp"
#include "registry/project_store.hpp"

namespace zorv::registry {

namespace {

// Finds the row of `id` in `rows` and checks that it belongs to `org_id`.
template <class Row>
Row require_in_org(const std::vector<Row>& rows, std::string_view id, std::string_view org_id,
                   std::string_view noun, std::string_view lower_noun) {
  internal::check(fsutil::safe_segment(id));
  internal::check(fsutil::safe_segment(org_id));
  // The first row with that id decides; a later duplicate is never looked at.
  const auto row = std::ranges::find(rows, id, &Row::id);
  if (row == rows.end()) throw AppError::client(404, std::string(noun) + " " + std::string(id) + " not found");
  // A row without an organisation is refused like one of another organisation, so the dereference
  // is reached only when a value is present.
  if (!row->org_id || *row->org_id != org_id) {
    throw AppError::client(
        403, "That " + std::string(lower_noun) + " does not belong to the captured workspace.");
  }
  // Answers a copy, which stays valid once the loaded registry is gone.
  return *row;
}

}  // namespace

types::Client clients::require_client_in_org(std::string_view client_id,
                                             std::string_view org_id) {
  return require_in_org(load_registry().clients, client_id, org_id, "Client", "client");
}

types::Talent talent::require_talent_in_org(std::string_view talent_id, std::string_view org_id) {
  return require_in_org(load_registry().talents, talent_id, org_id, "Talent", "talent");
}

}  // namespace zorv::registry
