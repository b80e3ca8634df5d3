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

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Rows of one workspace queued in a given order, stamped together: one stamp-store load and save
// for all of them instead of one per row. stamp_rows stamps every row up to the first that
// enqueue_current_registry_upsert would not queue (sync not configured, the row gone, owned
// elsewhere or of another incarnation); queue_row(i) then appends row i's line and drops its
// intent as enqueue_current_registry_upsert does, or answers false for a row that was not
// stamped. Lines keep the order of the calls to queue_row. The rows go out as republished: a
// member never stamped before takes the entity's newest stamp, not the clock's time.
struct RegistryRowSeed {
  std::string_view kind;  // "workspace", "client", "project" or "talent"
  std::string_view id;
  std::string_view created_at;
  std::string summary;    // "Updated <kind> <name or title>"
};
class StampedRegistryRows {
 public:
  StampedRegistryRows(std::string_view workspace_id, std::vector<RegistryRowSeed> seeds);
  ~StampedRegistryRows();
  StampedRegistryRows(const StampedRegistryRows&) = delete;
  StampedRegistryRows& operator=(const StampedRegistryRows&) = delete;
  bool queue_row(std::size_t i);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
RegistryRowSeed org_seed(const types::Org& org);
RegistryRowSeed client_seed(const types::Client& client);
RegistryRowSeed talent_seed(const types::Talent& talent);
RegistryRowSeed project_seed(const types::Project& project);

bool enqueue_org_upsert_fallible(const types::Org& org);
bool enqueue_client_upsert_fallible(const types::Client& client);
bool enqueue_talent_upsert_fallible(const types::Talent& talent);
bool enqueue_project_upsert_fallible(const types::Project& project);

void enqueue_org_upsert(const types::Org& org) noexcept;
void enqueue_client_upsert(const types::Client& client) noexcept;
void enqueue_talent_upsert(const types::Talent& talent) noexcept;
void enqueue_project_upsert(const types::Project& project) noexcept;

}  // namespace zorv::sync
