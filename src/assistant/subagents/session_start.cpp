#include "subagents/session_start.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "design/design_session_log.hpp"
#include "platform/runtime.hpp"
#include "registry/origin_guards.hpp"
#include "store/account_boundary.hpp"
#include "subagents/session_events.hpp"

namespace zorv::subagents {

namespace {

const std::shared_ptr<spdlog::logger>& start_log() {
  static const auto l = log::logger("zorv_lib::subagents");
  return l;
}

// The thread binding of a session that names a thread: its own write on the current generation
// around the bind.
std::expected<void, AppError> bind_thread(const std::string& project_id,
                                          const std::string& session_id,
                                          const std::string& thread_id) {
  auto write = account_boundary::begin_current_write();
  if (!write) return std::unexpected(std::move(write.error()));
  return design::bind_thread_admitted(project_id, session_id, thread_id);
}

}  // namespace

std::optional<SessionOutcome> settle_session_panic(const SessionBody& body, const SessionRun& run,
                                                   std::string_view panic_line) {
  try {
    return body(run);
  } catch (const std::exception& e) {
    start_log()->error("{}: {}", panic_line, e.what());
  } catch (...) {
    start_log()->error("{}", panic_line);
  }
  return std::nullopt;
}

SessionOutcome settled_session_outcome(const SessionBody& body, const SessionRun& run,
                                       std::string_view panic_line) {
  if (std::optional<SessionOutcome> outcome = settle_session_panic(body, run, panic_line))
    return std::move(*outcome);
  SessionOutcome failed{"failed", std::string(kSessionTaskFailed), SessionEvidence{}};
  // Sent while the session is still registered: the event path drops events of sessions that
  // have left the registry.
  emit_event(run.app, run.request.project_id, run.session_id, ev_session_done(failed, 0),
             run.request.generation);
  return failed;
}

void run_session_task(const SessionBody& body, const SessionRun& run,
                      design::SessionRegistration registration) {
  const SessionOutcome outcome = settled_session_outcome(body, run, "design session task panicked");
  { const design::SessionRegistration ended = std::move(registration); }
  start_log()->info("design session finished: status={}, summary_len={}", outcome.status,
                    outcome.summary.size());
}

std::expected<std::string, AppError> start_session(const shell::AppHandle& app,
                                                   SessionRequest request, SessionBody body) {
  runtime::Runtime* rt = app.runtime();
  if (rt == nullptr) {
    return std::unexpected(
        AppError::config("Design session could not start: the application is not running."));
  }
  std::optional<std::string_view> origin_org;
  if (request.org_id) origin_org = *request.org_id;
  // Held until the task is launched, so no transition passes between the checks and the launch.
  auto origin = registry::begin_project_origin_command_at(request.project_id, request.generation,
                                                          origin_org);
  if (!origin) return std::unexpected(std::move(origin.error()));

  if (auto change = require_design_change(request.brief); !change) {
    return std::unexpected(std::move(change.error()));
  }

  std::string session_id = design::make_session_id();
  auto registration = design::register_session(session_id, request.project_id,
                                               request.generation, request.org_id);
  if (!registration) return std::unexpected(std::move(registration.error()));

  if (request.thread_id) {
    // A failure here leaves the function with the registration, which unregisters the session.
    if (auto bound = bind_thread(request.project_id, session_id, *request.thread_id); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    design::remember_session_thread(session_id, *request.thread_id);
  }

  auto run = std::make_shared<SessionRun>(
      SessionRun{app, session_id, std::move(request), registration->cancel()});
  auto owned = std::make_shared<design::SessionRegistration>(std::move(*registration));
  auto task = [run, owned, body = std::move(body)] {
    run_session_task(body, *run, std::move(*owned));
  };
  if (!rt->workers().spawn(std::move(task), runtime::TaskKind::Long)) {
    // The refused job went away unrun, and the registration with it.
    return std::unexpected(
        AppError::config("Design session could not start: the application is shutting down."));
  }
  return session_id;
}

std::expected<std::size_t, AppError> terminate_sessions_for_account_transition(
    std::uint64_t generation) {
  // Before the sessions: a batch left running would launch its next session under the old
  // account. The batch lock is released again before the registry is touched.
  (void)design::cancel_batches_of_other_generations(generation);
  const design::SessionStop stop = design::stop_sessions(
      [generation](const design::ActiveSession& s) { return s.generation != generation; },
      kSessionStopLimit);
  if (!stop.left.empty()) return std::unexpected(AppError::config(std::string(kSessionsDidNotStop)));
  return stop.flagged;
}

std::vector<std::string> stop_sessions_for_shutdown() {
  design::SessionStop stop =
      design::stop_sessions([](const design::ActiveSession&) { return true; }, kSessionStopLimit);
  for (const std::string& id : stop.left) {
    start_log()->warn("design session {} was still running when the process ended", id);
  }
  return std::move(stop.left);
}

}  // namespace zorv::subagents
