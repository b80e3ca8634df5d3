/*
 * Runs the background sync as one long task that alternates a wait with a tick. A tick goes
 * through its phases in order: journal recoveries, configuration, first publication, uploads and
 * outbox for each workspace, then a pull of the active one. Each phase that reads account state
 * opens a short account write for the generation in use, so a changed account is noticed between
 * phases. Failures of the push and pull phases are gathered in one flag, which decides at the end
 * between a longer wait and the "ok" status.
 */
#include "sync_engine/sync_loop.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "chat_sync/deferred.hpp"
#include "chat_sync/journals.hpp"
#include "core/log.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/orgs.hpp"
#include "registry/purge.hpp"
#include "store/account_boundary.hpp"
#include "sync/bootstrap.hpp"
#include "sync/config.hpp"
#include "sync/push.hpp"
#include "sync/registry_journal.hpp"
#include "sync/session.hpp"
#include "sync_engine/internal/errors.hpp"
#include "sync_engine/internal/sync_client.hpp"
#include "sync_engine/live_registry.hpp"
#include "sync_engine/pull.hpp"
#include "sync_engine/slots.hpp"

namespace zorv::sync_engine {
namespace {

using internal::value_or_throw;

constexpr std::string_view kLoopStatusEvent = "sync-status";

const std::shared_ptr<spdlog::logger>& loop_log() {
  static const std::shared_ptr<spdlog::logger> logger = log::logger("zorv_lib::sync");
  return logger;
}

// The text of whatever `step` threw, none when it ran through.
template <class F> std::optional<std::string> loop_failure_of(F&& step) {
  // Turns a throw into text so that the caller can log it and go on to the next step.
  try {
    step();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Drops the refusal's error: callers here only need to know whether the generation still holds.
std::optional<account_boundary::AccountWrite> open_loop_write(std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::nullopt;
  return std::move(*write);
}

// The recoveries of interrupted journals, with the start-up or the per-tick texts. The purge
// recovery runs inside an account write of the same generation; a refused write skips it.
void run_loop_recoveries(std::uint64_t generation, bool at_startup) {
  const auto& log = loop_log();
  const std::string_view suffix = at_startup ? " at startup" : "";
  if (auto e = loop_failure_of([&] {
        (void)value_or_throw(sync::reconcile_pending_registry_deletes_at(generation));
      }))
    log->warn("pending registry delete recovery failed{}: {}", suffix, *e);

  // A variable declared in an if condition lives through its else branches, so the write is still
  // held while the purge recovery below runs. Moving that call out of the chain would run it
  // without the write. On a tick a refusal is passed over silently.
  if (auto write = account_boundary::begin_write(generation); !write) {
    if (at_startup)
      log->warn("pending project purge startup lease failed: {}", write.error().message());
  } else if (auto e = loop_failure_of([] { (void)registry::recover_project_purge_transactions(); })) {
    log->warn("pending project purge recovery failed{}: {}", suffix, *e);
  }

  if (auto e = loop_failure_of([&] { (void)chat_sync::reconcile_pending_deletes_at(generation); }))
    log->warn("pending chat delete recovery failed{}: {}", suffix, *e);
  if (auto e = loop_failure_of([&] { (void)chat_sync::reconcile_pending_upserts_at(generation); }))
    log->warn("pending chat upsert recovery failed{}: {}", suffix, *e);
  if (auto e = loop_failure_of([&] { (void)chat_sync::reconcile_deferred_at(generation); }))
    log->warn("deferred chat replay failed{}: {}", suffix, *e);
}

// Sends "sync-status" while an account write of `generation` is held; nothing when it is
// refused. `live` adds the live snapshot.
void emit_loop_status(std::uint64_t generation, std::string_view state, std::string detail,
                 bool live = true) {
  // The write stays open until the event has been handed over, so a status is not sent for a
  // generation that has already been refused.
  auto write = open_loop_write(generation);
  if (!write) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["state"] = state;
  payload["detail"] = std::move(detail);
  if (live) payload["live"] = ws_client::live_snapshot();
  sync::emit_app(kLoopStatusEvent, payload);
}

std::atomic<bool> g_spawned{false};

}  // namespace

std::uint64_t next_delay(std::uint64_t delay_secs) {
  // Comparing with half the maximum keeps the doubling from overflowing for a huge stored wait.
  // From 4 the waits run 8, 16, 32, then 60, because 32 is not below 30.
  return delay_secs < kMaxDelaySecs / 2 ? delay_secs * 2 : kMaxDelaySecs;
}

http::ClientOptions sync_loop_client_options(const CancelToken& shutdown) {
  http::ClientOptions options = sync::sync_client_options();
  options.cancel = shutdown;
  return options;
}

// The client options read the member, not the parameter, which has been moved from by then. This
// relies on shutdown_ being declared before client_, since members are initialised in declaration
// order.
SyncLoop::SyncLoop(std::uint64_t start_generation, CancelToken shutdown)
    : start_generation_(start_generation),
      shutdown_(std::move(shutdown)),
      client_(internal::build_client_or_plain(sync_loop_client_options(shutdown_))) {}

void SyncLoop::run_startup_recoveries() { run_loop_recoveries(start_generation_, true); }

void SyncLoop::tick() {
  // Read anew on each tick, so recoveries follow an account change. The later phases use the
  // generation stored in the configuration instead.
  const std::uint64_t generation = account_boundary::generation();
  run_loop_recoveries(generation, false);
  if (stopping()) return;

  const std::optional<sync::SyncConfig> config = sync::config();
  if (!config) {
    // Having no configuration is not a failure, so any earlier back-off is cleared.
    delay_secs_ = kBaseDelaySecs;
    emit_loop_status(generation, "idle", "sync not configured");
    return;
  }
  const std::uint64_t config_generation = config->account_generation;
  bool failed = false;

  if (auto published = sync::bootstrap_if_needed(*config, client_); !published) {
    if (stopping()) return;  // the shutdown ended its requests: no failure to report
    const std::string& text = published.error().message();
    loop_log()->warn("sync bootstrap failed: {}", text);
    // The wait grows only while this generation still holds; after a refusal it stays as it was.
    // Either way the tick ends before anything is pushed or pulled.
    if (auto write = open_loop_write(config_generation)) {
      nlohmann::json payload = nlohmann::json::object();
      payload["state"] = "error";
      payload["detail"] = "bootstrap: " + text;
      sync::emit_app(kLoopStatusEvent, payload);
      delay_secs_ = next_delay(delay_secs_);
    }
    return;
  }

  std::optional<std::vector<types::Org>> orgs;
  std::optional<std::string> active;
  {
    // One write covers both reads, so the workspace list and the active workspace belong to the
    // same generation. It closes before the drains and the pull below, which may wait on the
    // network.
    auto write = open_loop_write(config_generation);
    if (!write) return;
    try {
      orgs = registry::list_orgs();
    } catch (const std::exception&) {
      // Without a list the push phase is skipped, but the pull of the active workspace can still
      // run.
      orgs.reset();
    }
    active = sync::active_org();
  }

  if (orgs) {
    for (const types::Org& org : *orgs) {
      if (stopping()) return;
      bool paused = false;
      {
        auto write = open_loop_write(config_generation);
        // Leaves only the workspace loop. The pull phase opens a write of its own and ends the
        // tick if that is refused.
        if (!write) break;
        paused = sync::is_paused(org.id);
      }
      if (paused) continue;
      // A failed media drain does not hold back the outbox of the same workspace, nor the
      // workspaces after it.
      if (!drain_media_uploads(*config, org.id)) failed = true;
      if (stopping()) return;
      if (auto drained = sync::drain_outbox(*config, client_, org.id); !drained) {
        loop_log()->debug("sync drain {} failed: {}", org.id, drained.error().message());
        failed = true;
      }
    }
  }

  if (active) {
    if (stopping()) return;
    bool due = false;
    {
      auto write = open_loop_write(config_generation);
      if (!write) return;
      due = !sync::is_paused(*active) && ws_client::should_safety_pull(*active);
    }
    if (due) {
      // Called after the write above has closed, because the pull opens its own writes and blocks
      // on HTTP. A failure here is reported at once as a status; a failed drain only lengthens the
      // wait.
      if (auto pulled = pull_apply_emit(*config, client_, *active); !pulled) {
        const std::string& text = pulled.error().message();
        loop_log()->debug("sync pull failed: {}", text);
        failed = true;
        if (stopping()) return;
        emit_loop_status(config_generation, "error", "pull: " + text);
      }
    }
  }

  // Requests cut off by the shutdown may have set the flag, so neither back-off nor status follows
  // from them.
  if (stopping()) return;
  if (failed) {
    delay_secs_ = next_delay(delay_secs_);
    return;
  }
  delay_secs_ = kBaseDelaySecs;
  emit_loop_status(config_generation, "ok", "synced");
}

void SyncLoop::run() {
  if (stopping()) return;
  // The loop below waits before its first tick, so interrupted journals are handled here rather
  // than one delay later. Each wait reads delay_secs_ again and so uses what the last tick set.
  run_startup_recoveries();
  while (shutdown_.wait_for(std::chrono::seconds(delay_secs_)) == CancelReason::None) tick();
}

void spawn(const shell::AppHandle& app) {
  sync::spawn(app);
  runtime::Runtime* rt = app.runtime();
  // The runtime is tested first, so a handle without one does not use up the flag and a later call
  // can still start the loop. The exchange lets just one of several concurrent callers through.
  if (rt == nullptr || g_spawned.exchange(true)) return;
  // Read before the task is queued: if the account changes before a worker picks it up, the
  // start-up recoveries still carry the generation seen here.
  const std::uint64_t generation = account_boundary::generation();
  (void)rt->workers().spawn(
      [generation, shutdown = rt->shutdown_token()] {
        SyncLoop loop(generation, shutdown);
        loop.run();
      },
      runtime::TaskKind::Long);
}

void reset_spawn_for_testing() { g_spawned.store(false); }

}  // namespace zorv::sync_engine
