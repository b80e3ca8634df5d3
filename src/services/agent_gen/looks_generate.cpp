/*
 * Hands a hosted generation to the front end as an event and blocks the calling thread until the
 * answer, a stop or the time limit. The JSON entry point builds a request with a fresh id; the
 * request is then checked under an account write, registered, emitted and waited for. Registration
 * has to come before the emit, or a fast answer would find no entry to settle. The one state kept
 * here is the application handle, which a mutex guards.
 */
#include "agent_gen/looks_generate.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "platform/shell.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/identity.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::agent_gen {

namespace {

std::mutex g_app_mutex;
// Null until set_app_handle has run; read and replaced only under g_app_mutex.
std::unique_ptr<shell::AppHandle> g_app;

// Gives out a copy, so the mutex is free again before the caller emits through the handle.
std::optional<shell::AppHandle> app_handle() {
  const std::lock_guard lock(g_app_mutex);
  if (!g_app) return std::nullopt;
  return *g_app;
}

}  // namespace

nlohmann::ordered_json to_json(const LooksGenerateRequest& r) {
  nlohmann::ordered_json j;
  j["requestId"] = r.request_id;
  j["accountGeneration"] = r.account_generation;
  j["accountUserId"] = r.account_user_id;
  j["orgId"] = r.org_id;
  j["projectId"] = r.project_id;
  j["kind"] = r.kind;
  j["prompt"] = r.prompt;
  j["engine"] = r.engine;
  j["references"] = r.references;
  // Both branches are wrapped so that the conditional has one type. An absent look id is sent as
  // an explicit null, not as a missing key.
  j["lookId"] = r.look_id ? nlohmann::ordered_json(*r.look_id) : nlohmann::ordered_json(nullptr);
  return j;
}

void set_app_handle(const shell::AppHandle& app) {
  const std::lock_guard lock(g_app_mutex);
  // A second call changes nothing, so a handle in use is not swapped for another.
  if (!g_app) g_app = std::make_unique<shell::AppHandle>(app);
}

void reset_app_handle_for_testing() {
  const std::lock_guard lock(g_app_mutex);
  g_app.reset();
}

nlohmann::json looks_generate_json(std::string_view project_id, std::string_view kind,
                                   std::string_view prompt, std::string_view engine,
                                   const std::vector<std::string>& references,
                                   const std::optional<std::string>& look_id,
                                   std::uint64_t generation, std::string_view account_user_id,
                                   std::string_view org_id, const CancelToken& cancel) {
  LooksGenerateRequest request{
      .request_id = ids::uuid_v4(),
      .account_generation = generation,
      .account_user_id = std::string(account_user_id),
      .org_id = std::string(org_id),
      .project_id = std::string(project_id),
      .kind = std::string(kind),
      .prompt = std::string(prompt),
      .engine = std::string(engine),
      .references = references,
      .look_id = look_id,
  };
  LooksGenerationOutcome outcome = looks_generate(std::move(request), cancel);
  nlohmann::json result;
  // The count has to be read here, because the list is moved into the result further down.
  result["count"] = outcome.saved.size();
  result["engine"] = std::move(outcome.engine);
  result["note"] = kLooksNote;
  result["projectId"] = project_id;
  result["route"] = kLooksRoute;
  result["saved"] = std::move(outcome.saved);
  result["type"] = kind;
  return result;
}

LooksGenerationOutcome looks_generate(LooksGenerateRequest request, const CancelToken& cancel) {
  // The write spans the checks, the registration and the emit, so the request goes out under the
  // account generation it was checked against.
  auto write = account_boundary::begin_write(request.account_generation);
  if (!write) throw std::move(write.error());
  (void)registry::require_active_org(registry::get_project(request.project_id));
  auto settings = workspace::get_settings();
  if (!settings) throw std::move(settings.error());
  // The organisation and user captured with the request must still be the current ones; a switch
  // of either one ends it here, before anything is registered or emitted.
  if (settings->active_org_id != request.org_id ||
      identity::current_user().id != request.account_user_id) {
    throw AppError::config(std::string(kLooksAccountChanged));
  }
  const std::optional<shell::AppHandle> app = app_handle();
  if (!app) throw AppError::client(400, std::string(kLooksNeedsApp));
  auto pending = PendingLooksGeneration::register_request(request.request_id);
  if (!pending) throw std::move(pending.error());
  // An ended application has no windows left to run the request: the entry goes with `pending`.
  if (!app->valid()) throw AppError::client(500, std::string(kLooksUnreachable));
  app->emit(kLooksGenerateEvent, to_json(request));
  // Released by hand because this scope lasts as long as the wait does.
  write->release();
  // The entry moves into the wait, so its destructor runs when the wait returns or throws.
  return wait_for_looks_generate(std::move(*pending), cancel);
}

LooksGenerationOutcome wait_for_looks_generate(PendingLooksGeneration pending,
                                               const CancelToken& cancel) {
  // Counted from the registration, just before the event went out.
  const CancelSource limit(cancel, pending.registered_at() + kLooksLongestWait);
  // The token ends at the caller's stop or at the deadline, whichever comes first: registered at
  // 100 s on the monotonic clock, the wait ends by 880 s.
  std::optional<LooksGenerationAnswer> answer = pending.wait(limit.token());
  if (!answer) {
    // The tool call's own end (its deadline included) counts as a stop, not as the page's time-out.
    throw AppError::client(400, std::string(cancel.is_cancelled() ? kLooksCancelled : kLooksTimedOut));
  }
  // Two layers: the optional tells whether the page answered at all, the expected inside it
  // whether the page succeeded.
  if (!answer->has_value()) throw AppError::client(400, std::move(answer->error()));
  return std::move(**answer);
}

}  // namespace zorv::agent_gen
