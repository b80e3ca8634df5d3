#pragma once
// zorv::registry::clients and zorv::registry::talent: the client and talent rows of the
// registry, their folders under "clients" in the data root, and their links to projects.
// Failures throw AppError; the refusals a user can act on are Client errors.

#include <string_view>

#include "types/registry.hpp"

namespace zorv::registry::clients {

// The client when it exists and belongs to `org_id`. Both ids must be path segments (the
// path-segment error otherwise); Client 404 "Client {id} not found"; Client 403 "That client
// does not belong to the captured workspace." for a client of no or another organisation.
types::Client require_client_in_org(std::string_view client_id, std::string_view org_id);

}  // namespace zorv::registry::clients

namespace zorv::registry::talent {

// The talent twin of clients::require_client_in_org: Client 404 "Talent {id} not found",
// Client 403 "That talent does not belong to the captured workspace."
types::Talent require_talent_in_org(std::string_view talent_id, std::string_view org_id);

}  // namespace zorv::registry::talent
