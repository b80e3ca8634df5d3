/*
 * Publishes registry rows to the sync outbox. The typed functions reduce a row to its workspace,
 * kind, id, creation time and summary, and enqueue_current_registry_upsert then stamps the stored
 * row, appends it and clears its intent, in that order. The fallible forms let errors through,
 * while the noexcept forms wrap them and only log. The general enqueue takes a ready payload
 * instead and does not touch stamps or intents itself.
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
  // The caller cannot tell this false from the others, such as sync not being configured.
  if (!row.org_id) return false;
  return enqueue_current_registry_upsert(*row.org_id, kind, row.id, row.created_at,
                                         "Updated " + std::string(kind) + " " +
                                             std::string(label));
}

// Drops the bool as well as the error: a publication that queued nothing is not logged, only one
// that threw.
template <class F> void retained_for_recovery(std::string_view kind, F&& publish) noexcept {
  try {
    (void)publish();
  } catch (const std::exception& e) {
    // Formatting or logging may throw too, and an exception leaving this noexcept function would
    // end the process.
    try {
      publication_log()->warn("{} publication retained for recovery: {}", kind, e.what());
    } catch (...) {
    }
  }
}

}  // namespace

void enqueue(std::string_view workspace_id, std::string_view entity_type,
             std::string_view entity_id, std::string_view op, nlohmann::json payload,
             std::string_view summary) noexcept {
  try {
    // Failure can arrive in two ways, as an error value or as an exception, and both end in the
    // same warning. A false answer without an error is not logged.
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

// Only the identity and summary come from the caller; the queued content comes from the stamping
// step. The creation time goes along so that a row re-created under the same id is not taken for
// the one meant.
bool enqueue_current_registry_upsert(std::string_view workspace_id, std::string_view entity_type,
                                     std::string_view entity_id, std::string_view created_at,
                                     std::string_view summary) {
  const std::optional<SyncConfig> cfg = config();
  if (!cfg) return false;
  // One account for the stamp, the line and the intent.
  std::expected<account_boundary::AccountWrite, AppError> write =
      account_boundary::begin_write(cfg->account_generation);
  if (!write) throw std::move(write.error());
  std::optional<field_stamps::StampedRow> row = field_stamps::try_stamp_current_registry_global(
      entity_type, entity_id, workspace_id, created_at);
  if (!row) return false;
  // The stamped copy is moved out here, but row->row stays intact for the intent below.
  std::expected<bool, AppError> queued = outbox_detail::append_under(
      *cfg, workspace_id, entity_type, entity_id, "upsert", std::move(row->stamped), summary);
  if (!queued) throw std::move(queued.error());
  // Nothing was appended, so the intent must stay; dropping it would lose the change for recovery.
  if (!*queued) return false;
  // The intent holds the row itself; the stamped copy would never match it.
  sync_registry_intent::published(workspace_id, entity_type, entity_id, row->row);
  return true;
}

bool enqueue_org_upsert_fallible(const types::Org& org) {
  // An org is its own workspace, so its id serves as both workspace and entity id, and no owner
  // check is needed.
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
  // Projects are labelled by title, giving a summary such as "Updated project Autumn".
  return enqueue_owned_row(project, "project", project.title);
}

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
