/*
 * Freezes the account generation, organisation, project, model and route of a learning run, and
 * later compares them with the live state. set_learning_services has to run before capture, which
 * reads a mutex-guarded slot for model routing and the hosted URL. From then on check_current
 * guards the run's origin and check_text_authority its AI connection, each re-reading what it
 * compares. LearningStopWatch turns a moved generation or a set flag into a cancelled token, and
 * acquire_distill_lock_guarded combines the checks and the watch around a lock wait.
 */
#include "memory/learning_context.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "llm/hosted.hpp"
#include "llm/keys.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "workspace/neighbour_services.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::memory {

namespace {

std::mutex& learning_services_mutex() {
  static std::mutex mutex;
  return mutex;
}

LearningServices& learning_services_slot() {
  static LearningServices services;
  return services;
}

// Answers a copy, so callers invoke the installed functions after the mutex is released. A service
// that itself reached this slot would otherwise block on a mutex its own thread holds.
LearningServices installed_learning_services() {
  std::lock_guard lock(learning_services_mutex());
  return learning_services_slot();
}

std::optional<std::string> learning_hosted_base_url() {
  const LearningServices services = installed_learning_services();
  if (!services.hosted_base_url) return std::nullopt;
  return services.hosted_base_url();
}

// Absent matches only absent: no value and an empty string are different organisations or clients
// here.
bool learning_same_org(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// With no origin recorded, check_current skips its project comparison for the whole run.
std::optional<LearningProjectOrigin> project_origin_of(const std::string& scope_id) {
  if (scope_id.empty()) return std::nullopt;
  auto project = workspace::neighbours::get_project(scope_id);
  if (!project) return std::nullopt;
  return LearningProjectOrigin{project->created_at, project->client_id};
}

}  // namespace

AppError learning_stopped_error() { return AppError(app_error::Stream{std::string(kLearningStopped)}); }

AppError learning_origin_changed_error() {
  return AppError(app_error::Stream{std::string(kLearningOriginChanged)});
}

AppError authority_changed() { return AppError::config(std::string(kLearningConnectionChanged)); }

void set_learning_services(LearningServices services) {
  std::lock_guard lock(learning_services_mutex());
  learning_services_slot() = std::move(services);
}

bool learning_services_installed() {
  const LearningServices services = installed_learning_services();
  return services.route_model && services.hosted_base_url;
}

std::expected<LearningContext, AppError> LearningContext::capture(
    llm::Provider provider, std::string credential, std::optional<std::string> model_choice,
    std::string_view request_text, std::string scope_id, std::string session_id,
    std::uint64_t account_generation, LearningStopFlag stop_flag) {
  // Stays open until capture returns, so the look-ups below happen within one account write.
  // check_text_authority at the end opens another while this one is still held.
  auto write = account_boundary::begin_write(account_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  if (model_choice && !llm::provider_hosts(provider, *model_choice))
    return std::unexpected(AppError::config(std::string(kLearningModelUnavailable)));
  const LearningServices services = installed_learning_services();
  if (!services.route_model)
    return std::unexpected(AppError::config("route_model: learning model routing is not installed in this process"));
  // Routing comes before the own-key check because that check needs the final model name.
  // model_choice is only read here; it is moved into the context later.
  std::string model = services.route_model(model_choice, request_text, provider);
  if (auto own = llm::require_dorez_byok(provider, credential, model); !own)
    return std::unexpected(std::move(own.error()));

  LearningTransport transport;
  if (llm::should_try_hosted_proxy(credential)) {
    std::optional<std::string> base = learning_hosted_base_url();
    if (!base) return std::unexpected(authority_changed());
    transport.route = LearningTransport::Hosted{std::move(*base)};
  } else {
    auto settings = workspace::get_settings_retrying();
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto base = llm::provider_base_url(provider);
    if (!base) return std::unexpected(std::move(base.error()));
    auto chat_url = provider.chat_url();
    if (!chat_url) return std::unexpected(std::move(chat_url.error()));
    // Keeps the provider the settings name, which can differ from `provider`: compatibility may
    // switch to OpenRouter while the settings still say Anthropic. The later check compares
    // settings with settings.
    transport.route = LearningTransport::Direct{std::move(*base), std::move(*chat_url),
                                                llm::Provider::from_str(settings->ai_provider)};
  }

  std::optional<vectordb::LearningEmbeddingRoute> embedding_route;
  if (auto captured = vectordb::LearningEmbeddingRoute::capture(provider, credential); captured)
    embedding_route = std::move(*captured);

  LearningContext context;
  context.model = std::move(model);
  context.selected_model = std::move(model_choice);
  context.org_id = workspace::active_org_in(fsutil::data_root());
  // Has to precede the move of scope_id on the next line; a moved-from id could look empty and
  // leave the run without its project check.
  context.project_origin = project_origin_of(scope_id);
  context.scope_id = std::move(scope_id);
  context.session_id = std::move(session_id);
  context.credential = std::move(credential);
  context.transport = std::move(transport);
  context.embedding_route = std::move(embedding_route);
  // The caller's flag is shared, not copied, so setting it later reaches this run. A null one is
  // replaced by a flag of the run's own.
  context.stop_flag = stop_flag ? std::move(stop_flag) : std::make_shared<std::atomic<bool>>(false);
  context.account_generation = account_generation;
  context.provider = provider;
  // The credential comparison cannot fail here, being made with itself. What this adds is the
  // rest: on a direct route, a credential that is not the active key is refused before any step
  // starts.
  if (auto ok = context.check_text_authority(context.credential); !ok)
    return std::unexpected(std::move(ok.error()));
  return context;
}

std::expected<LearningContext, AppError> LearningContext::compatibility(
    std::string credential, std::string scope_id, std::uint64_t account_generation) {
  llm::Provider provider = llm::Provider::OpenRouter;
  {
    // This write covers only the settings read and ends with the block; capture opens its own for
    // the same generation, so an account change in between is still tested against the caller's
    // value.
    auto write = account_boundary::begin_write(account_generation);
    if (!write) return std::unexpected(std::move(write.error()));
    auto settings = workspace::get_settings_retrying();
    if (!settings) return std::unexpected(std::move(settings.error()));
    provider = llm::Provider::from_str(settings->ai_provider);
  }
  if (llm::should_try_hosted_proxy(credential)) {
    provider = llm::Provider::OpenRouter;
  } else if ((provider == llm::Provider::Anthropic || provider == llm::Provider::OpenAI) &&
             text::trim(credential).starts_with(llm::kOpenRouterKeyPrefix)) {
    provider = llm::Provider::OpenRouter;
  }
  // The clamped default is handed over as the model choice, so it must pass capture's
  // provider_hosts test and is recorded as selected_model. The request text is empty, as no chat
  // message exists to route by.
  std::string model = llm::clamp_model(provider, kDefaultLearningModel);
  return capture(provider, std::move(credential), std::move(model), "", std::move(scope_id),
                 ids::uuid_v4(), account_generation, std::make_shared<std::atomic<bool>>(false));
}

std::expected<void, AppError> LearningContext::check_current() const {
  auto write = account_boundary::begin_write(account_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  // A flag set before a guarded step starts therefore answers with the origin message, whereas one
  // set while the step runs gives "Learning stopped.".
  if (stop_flag && stop_flag->load()) return std::unexpected(learning_origin_changed_error());
  if (!learning_same_org(workspace::active_org_in(fsutil::data_root()), org_id))
    return std::unexpected(learning_origin_changed_error());
  if (project_origin) {
    auto project = workspace::neighbours::get_project(scope_id);
    // The creation time is compared as well as the id, so a project made anew under the same id
    // does not pass for the captured one. A moved client link also ends the run.
    if (!project || project->created_at != project_origin->created_at ||
        !learning_same_org(project->client_id, project_origin->client_id))
      return std::unexpected(learning_origin_changed_error());
  }
  return {};
}

std::expected<void, AppError> LearningContext::check_text_authority(
    std::string_view text_credential) const {
  auto write = account_boundary::begin_write(account_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  if (text_credential != credential) return std::unexpected(authority_changed());
  if (const auto* hosted = std::get_if<LearningTransport::Hosted>(&transport.route)) {
    if (!llm::should_try_hosted_proxy(text_credential)) return std::unexpected(authority_changed());
    const std::optional<std::string> base = learning_hosted_base_url();
    if (!base || *base != hosted->base_url) return std::unexpected(authority_changed());
    return {};
  }
  // Hosted has returned above, so the variant holds Direct here.
  const auto& direct = std::get<LearningTransport::Direct>(transport.route);
  if (llm::should_try_hosted_proxy(text_credential)) return std::unexpected(authority_changed());
  auto settings = workspace::get_settings_retrying();
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (llm::Provider::from_str(settings->ai_provider) != direct.settings_provider)
    return std::unexpected(authority_changed());
  std::string key;
  // active_key reports failure by throwing; an AppError is turned into this function's error,
  // while other exceptions pass through.
  try {
    key = llm::active_key();
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  if (key != text_credential) return std::unexpected(authority_changed());
  auto base = llm::provider_base_url(provider);
  if (!base) return std::unexpected(std::move(base.error()));
  if (*base != direct.base_url) return std::unexpected(authority_changed());
  if (provider == llm::Provider::OpenRouter) {
    // The key rule's own error is replaced by the connection message, unlike the settings and base
    // URL errors above, which are passed on unchanged.
    if (auto own = llm::require_local_openrouter_key(text_credential); !own)
      return std::unexpected(authority_changed());
  }
  return {};
}

std::expected<llm::CapturedChatRoute, AppError> LearningContext::captured_route() const {
  if (std::holds_alternative<LearningTransport::Hosted>(transport.route)) {
    // capture accepts a hosted route without an organisation, so such a run fails only when it
    // asks for its route. The captured organisation is used, not the one active now.
    if (!org_id) return std::unexpected(authority_changed());
    const auto& hosted = std::get<LearningTransport::Hosted>(transport.route);
    return llm::CapturedChatRoute{llm::CapturedChatRoute::Hosted{hosted.base_url, *org_id}};
  }
  return llm::CapturedChatRoute{
      llm::CapturedChatRoute::Direct{std::get<LearningTransport::Direct>(transport.route).chat_url}};
}

// Reads two values without opening an account write or looking at settings or projects. It does
// not notice a changed organisation or project; check_current does.
bool LearningContext::stop_signal_now() const {
  return account_boundary::generation() != account_generation || (stop_flag && stop_flag->load());
}

LearningStopWatch::LearningStopWatch(const LearningContext& context)
    : generation_(context.account_generation), flag_(context.stop_flag) {
  // Started in the body, after the members are built, because watch() uses the mutex, condition
  // variable and flags at once. Generation and flag are copies, so the thread never touches the
  // context.
  thread_ = std::thread([this] { watch(); });
}

LearningStopWatch::~LearningStopWatch() { finish(); }

bool LearningStopWatch::finish() {
  {
    // done_ changes under mu_ so that the watch cannot test it, miss the notification and then go
    // to sleep. After the join fired_ is final, and a second call finds nothing to join and
    // answers the same value.
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  return fired_.load();
}

void LearningStopWatch::watch() {
  // Both registrations are made while `mu_` is free (their notifiers take it).
  ClockWaitScope clock_scope(mu_, cv_);
  account_boundary::GenerationWaitScope generation_scope(mu_, cv_);
  std::unique_lock lock(mu_);
  MonoTime next = clock().now_mono() + kLearningStopPoll;
  for (;;) {
    // Tested before the signal, so a signal arriving together with finish() may go unrecorded in
    // fired_; guarded() covers this by asking stop_signal_now() afterwards.
    if (done_) return;
    // Looked at on every wake-up: a published generation and clock_moved() wake the watch at
    // once, and it wakes by itself each time 25 ms of clock time have passed.
    if (account_boundary::generation() != generation_ || (flag_ && flag_->load())) {
      fired_.store(true);
      // The token is cancelled without mu_ held, so whatever it wakes can enter finish() without
      // first waiting for this thread to let go of the mutex.
      lock.unlock();
      source_.cancel();
      return;
    }
    const MonoTime now = clock().now_mono();
    // A reached deadline is moved on, so the wait is never zero or negative: with next at 100 ms
    // and now at 103, next becomes 128 and the wait 25. An early wake at 90 waits only the
    // remaining 10. The minimum caps the wait if the clock reads earlier than before.
    if (now >= next) next = now + kLearningStopPoll;
    cv_.wait_for(lock, std::min<std::chrono::nanoseconds>(next - now, kLearningStopPoll));
  }
}

std::expected<DistillHolder, AppError> acquire_distill_lock_guarded(const LearningContext& context,
                                                                   std::string_view entity_id) {
  const std::shared_ptr<DistillLock> lock = distill_lock(entity_id);
  // A free lock is taken at once, with the guard's checks around it but no watch thread for a
  // wait that does not happen.
  if (auto ok = context.check_current(); !ok) return std::unexpected(std::move(ok.error()));
  if (DistillHolder quick = lock->try_acquire(); quick.holds()) {
    // Asked before check_current, which would report a set flag as a changed origin. On either
    // error `quick` goes out of scope and the lock is released.
    if (context.stop_signal_now()) return std::unexpected(learning_stopped_error());
    if (auto ok = context.check_current(); !ok) return std::unexpected(std::move(ok.error()));
    return quick;
  }
  // The lambda may capture by reference because guarded() runs it before returning. If the signal
  // fires just after the lock was obtained, guarded() drops the result, and the holder in it
  // releases the lock.
  return context.guarded([&](const CancelToken& stop) -> std::expected<DistillHolder, AppError> {
    DistillHolder holder = lock->acquire_until(stop);
    if (!holder.holds()) return std::unexpected(learning_stopped_error());
    return holder;
  });
}

}  // namespace zorv::memory
