#include "sync_engine/sync_now.hpp"

#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "chat_sync/journals.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "store/account_boundary.hpp"
#include "sync/batch_apply.hpp"
#include "sync/bootstrap.hpp"
#include "sync/config.hpp"
#include "sync/push.hpp"
#include "sync/registry_journal.hpp"
#include "sync/session.hpp"
#include "sync_engine/internal/errors.hpp"
#include "sync_engine/pull.hpp"
#include "sync_engine/slots.hpp"

namespace zorv::sync_engine {
namespace {

using internal::ok_or_throw;
using internal::value_or_throw;

// Both recoveries run; the first failure is the pass's.
void reconcile_chat_journals(std::uint64_t generation) {
  std::optional<AppError> first;
  try {
    (void)chat_sync::reconcile_pending_deletes_at(generation);
  } catch (AppError& e) {
    first = std::move(e);
  }
  try {
    (void)chat_sync::reconcile_pending_upserts_at(generation);
  } catch (AppError& e) {
    if (!first) first = std::move(e);
  }
  if (first) throw std::move(*first);
}

http::ClientOptions sync_now_client_options() {
  http::ClientOptions options = sync::sync_client_options();
  options.total_timeout = std::chrono::seconds(30);
  return options;
}

SyncNowResult pass(const std::optional<std::string>& requested, bool full_pull) {
  const std::optional<sync::SyncConfig> config = sync::config();
  if (!config) throw AppError::config(std::string(kSyncNotConfigured));
  const std::uint64_t generation = config->account_generation;

  (void)value_or_throw(sync::reconcile_pending_registry_deletes_at(generation));
  reconcile_chat_journals(generation);

  SyncNowResult result;
  {
    auto write = value_or_throw(account_boundary::begin_write(generation));
    if (requested && !text::trim(*requested).empty()) {
      result.org_id = *requested;
    } else if (std::optional<std::string> active = sync::active_org()) {
      result.org_id = std::move(*active);
    } else {
      throw AppError::config(std::string(kNoActiveWorkspace));
    }
  }

  // The changes this device made go up first: the pull would wait on them.
  const http::Client client(sync_now_client_options());
  (void)drain_media_uploads(*config, result.org_id);  // never ends the pass
  ok_or_throw(sync::drain_outbox(*config, client, result.org_id));
  (void)value_or_throw(sync::reconcile_pending_registry_deletes_at(generation));
  ok_or_throw(sync::drain_outbox(*config, client, result.org_id));

  // The workspace is queued whole only after the pull has applied what teammates did: queued
  // before it, a row a teammate deleted would be pushed again after that delete and come back on
  // every device. A failed pull ends the pass here, with nothing queued.
  std::expected<sync::Applied, AppError> pulled =
      pull_and_apply_with_reset(*config, client, result.org_id, full_pull);
  if (!pulled && pulled.error().message() == sync::kWaitingForPendingLocalEdits) {
    // Queued since this pass pushed (the sync loop's pull queues a delete again when it meets a
    // stale copy of a row deleted here): pushed now, and the pull goes on from where it was.
    ok_or_throw(sync::drain_outbox(*config, client, result.org_id));
    pulled = pull_and_apply_with_reset(*config, client, result.org_id, false);
  }
  const sync::Applied applied = value_or_throw(std::move(pulled));
  result.applied = applied.total;
  result.hydrated = applied.hydrated;
  {
    auto write = value_or_throw(account_boundary::begin_write(generation));
    result.republished = value_or_throw(sync::republish_org_to_outbox(result.org_id));
  }
  ok_or_throw(sync::drain_outbox(*config, client, result.org_id));
  return result;
}

}  // namespace

std::expected<SyncNowResult, AppError> sync_now(const std::optional<std::string>& workspace_id,
                                                bool full_pull) {
  return internal::capture([&] { return pass(workspace_id, full_pull); });
}

}  // namespace zorv::sync_engine
