/*
 * Takes a registry row from its key to an outbox line in three steps: stamp the stored row, append
 * the stamped copy, then report the unstamped row to its intent as published.
 * enqueue_current_registry_upsert does all three for one row, while StampedRegistryRows stamps a
 * list in its constructor and leaves the other two steps to queue_row. Clients, talents and
 * projects enter through enqueue_owned_row, and a workspace enters under its own id. The noexcept
 * forms wrap the throwing ones and turn their exceptions into warnings.
 */
#include "sync/registry_publication.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "store/account_boundary.hpp"
#include "sync/config.hpp"
#include "sync/field_stamps.hpp"
#include "sync/outbox.hpp"
#include "sync/registry_intent.hpp"

namespace zorv::sync {

namespace {

std::shared_ptr<spdlog::logger> publication_log() { return log::logger("zorv_lib::sync"); }

// A row that belongs to no workspace is never synced.
template <class Row>
bool enqueue_owned_row(const Row& row, std::string_view kind, std::string_view label) {
  if (!row.org_id) return false;
  // The summary is built from kind and label: "client" and "Acme" give "Updated client Acme".
  return enqueue_current_registry_upsert(*row.org_id, kind, row.id, row.created_at,
                                         "Updated " + std::string(kind) + " " +
                                             std::string(label));
}

// publish may throw only types derived from std::exception: anything else would leave a noexcept
// function and end the process. Its boolean answer is dropped, so a row that was not queued leaves
// no log line here.
template <class F> void retained_for_recovery(std::string_view kind, F&& publish) noexcept {
  try {
    (void)publish();
  } catch (const std::exception& e) {
    // Building or writing the log line can itself throw, and the inner catch keeps that from
    // leaving the noexcept function.
    try {
      publication_log()->warn("{} publication retained for recovery: {}", kind, e.what());
    } catch (...) {
    }
  }
}

}  // namespace

// Failure arrives in two ways, as an error in the result or as an exception, and both end in the
// same warning. A result of false is no failure and is not logged.
void enqueue(std::string_view workspace_id, std::string_view entity_type,
             std::string_view entity_id, std::string_view op, nlohmann::json payload,
             std::string_view summary) noexcept {
  try {
    std::expected<bool, AppError> queued =
        try_enqueue(workspace_id, entity_type, entity_id, op, std::move(payload), summary);
    if (!queued) {
      publication_log()->warn("sync enqueue rejected {} {} for workspace {}: {}", entity_type,
                              entity_id, workspace_id, queued.error().message());
    }
  } catch (const std::exception& e) {
    try {
      publication_log()->warn("sync enqueue rejected {} {} for workspace {}: {}", entity_type,
                              entity_id, workspace_id, e.what());
    } catch (...) {
    }
  }
}

bool enqueue_current_registry_upsert(std::string_view workspace_id, std::string_view entity_type,
                                     std::string_view entity_id, std::string_view created_at,
                                     std::string_view summary) {
  // One reading of the configuration serves both the account write and the append, so the two
  // cannot work from different settings.
  const std::optional<SyncConfig> cfg = config();
  if (!cfg) return false;
  // One account for the stamp, the line and the intent.
  std::expected<account_boundary::AccountWrite, AppError> write =
      account_boundary::begin_write(cfg->account_generation);
  if (!write) throw std::move(write.error());
  std::optional<field_stamps::StampedRow> row = field_stamps::try_stamp_current_registry_global(
      entity_type, entity_id, workspace_id, created_at);
  // Without a stamped row nothing has been appended yet, so the answer is a plain false.
  if (!row) return false;
  std::expected<bool, AppError> queued = outbox_detail::append_under(
      *cfg, workspace_id, entity_type, entity_id, "upsert", std::move(row->stamped), summary);
  if (!queued) throw std::move(queued.error());
  // False means no line was added. Returning before published keeps the intent from being reported
  // as done for a row that was not queued.
  if (!*queued) return false;
  // The intent holds the row itself; the stamped copy would never match it.
  sync_registry_intent::published(workspace_id, entity_type, entity_id, row->row);
  return true;
}

// seeds and rows run in parallel: rows[i] is the stamped form of seeds[i]. rows may be the shorter
// of the two, so its size decides which indexes can be queued.
struct StampedRegistryRows::State {
  std::string workspace_id;
  std::vector<RegistryRowSeed> seeds;
  std::optional<SyncConfig> config;
  std::vector<field_stamps::StampedRow> rows;
};

// The seeds hold views for kind, id and created_at, so the strings behind them have to live until
// the last queue_row call.
StampedRegistryRows::StampedRegistryRows(std::string_view workspace_id,
                                         std::vector<RegistryRowSeed> seeds)
    : state_(std::make_unique<State>()) {
  state_->workspace_id = std::string(workspace_id);
  state_->seeds = std::move(seeds);
  state_->config = config();
  // With no configuration rows stays empty and queue_row answers false for each index.
  if (!state_->config) return;
  std::expected<account_boundary::AccountWrite, AppError> write =
      account_boundary::begin_write(state_->config->account_generation);
  if (!write) throw std::move(write.error());
  std::vector<field_stamps::CurrentRowKey> keys;
  keys.reserve(state_->seeds.size());
  for (const RegistryRowSeed& seed : state_->seeds) {
    keys.push_back({seed.kind, seed.id, state_->workspace_id, seed.created_at});
  }
  state_->rows = field_stamps::try_stamp_current_registry_rows_global(keys, true);
}

// Defined here because deleting through the unique_ptr needs the complete State, which the header
// only declares.
StampedRegistryRows::~StampedRegistryRows() = default;

// Call it at most once per index, since the stamped row is moved into the append. If five seeds
// gave two stamped rows, indexes 0 and 1 can be queued and 2 to 4 answer false.
bool StampedRegistryRows::queue_row(std::size_t i) {
  if (!state_->config || i >= state_->rows.size()) return false;
  const RegistryRowSeed& seed = state_->seeds[i];
  field_stamps::StampedRow& row = state_->rows[i];
  std::expected<bool, AppError> queued =
      outbox_detail::append_under(*state_->config, state_->workspace_id, seed.kind, seed.id,
                                  "upsert", std::move(row.stamped), seed.summary);
  if (!queued) throw std::move(queued.error());
  if (!*queued) return false;
  sync_registry_intent::published(state_->workspace_id, seed.kind, seed.id, row.row);
  return true;
}

// Only the summary is owned by the seed. The other members are views into the org passed in, which
// therefore has to outlive the seed; the same holds for the three functions below.
RegistryRowSeed org_seed(const types::Org& org) {
  return {"workspace", org.id, org.created_at, "Updated workspace " + org.name};
}
RegistryRowSeed client_seed(const types::Client& client) {
  return {"client", client.id, client.created_at, "Updated client " + client.name};
}
RegistryRowSeed talent_seed(const types::Talent& talent) {
  return {"talent", talent.id, talent.created_at, "Updated talent " + talent.name};
}
RegistryRowSeed project_seed(const types::Project& project) {
  return {"project", project.id, project.created_at, "Updated project " + project.title};
}

// A workspace is its own owner, so org.id serves as both workspace id and entity id, and the
// org_id check of enqueue_owned_row does not apply.
bool enqueue_org_upsert_fallible(const types::Org& org) {
  return enqueue_current_registry_upsert(org.id, "workspace", org.id, org.created_at,
                                         "Updated workspace " + org.name);
}

bool enqueue_client_upsert_fallible(const types::Client& client) {
  return enqueue_owned_row(client, "client", client.name);
}

bool enqueue_talent_upsert_fallible(const types::Talent& talent) {
  return enqueue_owned_row(talent, "talent", talent.name);
}

bool enqueue_project_upsert_fallible(const types::Project& project) {
  return enqueue_owned_row(project, "project", project.title);
}

// Callers learn nothing of the outcome; those that must know whether a line was queued use the
// _fallible form.
void enqueue_org_upsert(const types::Org& org) noexcept {
  retained_for_recovery("workspace", [&] { return enqueue_org_upsert_fallible(org); });
}

void enqueue_client_upsert(const types::Client& client) noexcept {
  retained_for_recovery("client", [&] { return enqueue_client_upsert_fallible(client); });
}

void enqueue_talent_upsert(const types::Talent& talent) noexcept {
  retained_for_recovery("talent", [&] { return enqueue_talent_upsert_fallible(talent); });
}

void enqueue_project_upsert(const types::Project& project) noexcept {
  retained_for_recovery("project", [&] { return enqueue_project_upsert_fallible(project); });
}

}  // namespace zorv::sync
