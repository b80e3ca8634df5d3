#pragma once
// Registry rows to the outbox. A changed workspace, client, project or talent row is never sent
// as the caller's copy: its current row is read from the registry, stamped for field merging
// and queued as an "upsert", and then its registry intent is dropped (sync_registry_intent::
// published). A crash between the steps leaves the intent, so the recovery pass queues the row
// again: publication is at least once.
//
// The _fallible forms answer true once the change is queued and its intent dropped, false when
// nothing was queued (sync not configured, the row gone, owned elsewhere or of another
// incarnation, or no workspace), and throw AppError otherwise. The plain forms log a failure as
// a warning ("<kind> publication retained for recovery: ...") and leave the intent for recovery.
//
// Threads: any thread. Each call holds one account write for the configuration's generation
// across stamp, outbox line and intent.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "types/registry.hpp"

namespace zorv::sync {

// Best effort: try_enqueue, with its failure logged as a warning and dropped.
void enqueue(std::string_view workspace_id, std::string_view entity_type,
             std::string_view entity_id, std::string_view op, nlohmann::json payload,
             std::string_view summary) noexcept;

// Stamps the entity's current registry row and queues it for `workspace_id`, then drops its
// intent with the unstamped row.
bool enqueue_current_registry_upsert(std::string_view workspace_id, std::string_view entity_type,
                                     std::string_view entity_id, std::string_view created_at,
                                     std::string_view summary);

bool enqueue_org_upsert_fallible(const types::Org& org);
bool enqueue_client_upsert_fallible(const types::Client& client);
bool enqueue_talent_upsert_fallible(const types::Talent& talent);
bool enqueue_project_upsert_fallible(const types::Project& project);

void enqueue_org_upsert(const types::Org& org) noexcept;
void enqueue_client_upsert(const types::Client& client) noexcept;
void enqueue_talent_upsert(const types::Talent& talent) noexcept;
void enqueue_project_upsert(const types::Project& project) noexcept;

}  // namespace zorv::sync
