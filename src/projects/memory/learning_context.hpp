#pragma once
// zorv::memory learning context: what a background learning run captured when it started (the
// account generation, the active organisation, the project it belongs to, the model and route
// of its model calls, the credential, the embedding route of its memory items, a stop flag),
// the checks that the run's origin and AI connection still hold, the stop signal, and the guard
// under which each waiting step runs.
//
// The stop signal fires when the process-wide account generation moves away from the captured
// one (seen at once: the watch wakes on every published generation) or when the stop flag is
// set (looked at whenever the watch wakes, at the latest every 25 ms of zorv::clock() time).
// A guarded step receives a CancelToken that ends when the signal fires and must end soon
// after it does (a lock wait gives up, a model call abandons its transfer).
//
// Threads: a context is read-only after capture and may be shared by concurrent steps; the stop
// flag is the only shared mutable part. Every check opens and at once releases an account write;
// no write is held while a step runs. guarded() starts one watch thread per step and joins it
// before it returns.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "llm/client.hpp"
#include "llm/provider.hpp"
#include "memory/distill_lock.hpp"
#include "memory/embedding_writes.hpp"

namespace zorv::memory {

inline constexpr std::string_view kLearningOriginChanged =
    "Learning stopped because its origin changed.";
inline constexpr std::string_view kLearningStopped = "Learning stopped.";
inline constexpr std::string_view kLearningConnectionChanged =
    "Learning stopped because its AI connection changed.";
inline constexpr std::string_view kLearningModelUnavailable =
    "The selected model is unavailable for learning.";
inline constexpr std::chrono::milliseconds kLearningStopPoll{25};
// The model of learning runs that no chat chose, before it is clamped to the provider.
inline constexpr std::string_view kDefaultLearningModel = "zhipu/glm-5.3-flash";

// Stream "Learning stopped.", Stream kLearningOriginChanged, Config kLearningConnectionChanged.
AppError learning_stopped_error();
AppError learning_origin_changed_error();
AppError authority_changed();

// The services of other areas that capture needs; start-up installs them.
struct LearningServices {
  // The model of learning calls: the chat's routing with `chosen` (the model context's model)
  // as the user's choice, narrowed to what the provider serves. Not installed: capture fails
  // with Config "route_model: learning model routing is not installed in this process".
  std::function<std::string(const std::optional<std::string>& chosen, std::string_view request,
                            llm::Provider provider)>
      route_model;
  // The sync configuration's base URL, none without a sync configuration (not installed: none).
  std::function<std::optional<std::string>()> hosted_base_url;
};
void set_learning_services(LearningServices services);
// Whether both services are installed (the start-up seam check).
bool learning_services_installed();

// How learning calls reach a model.
struct LearningTransport {
  struct Hosted {
    std::string base_url;
  };
  struct Direct {
    std::string base_url;
    std::string chat_url;
    llm::Provider settings_provider = llm::Provider::OpenRouter;  // as the settings named it
  };
  std::variant<Hosted, Direct> route;
};

// The project a learning run belongs to, as it was at capture.
struct LearningProjectOrigin {
  std::string created_at;
  std::optional<std::string> client_id;
};

using LearningStopFlag = std::shared_ptr<std::atomic<bool>>;

struct LearningContext {
  std::string model;       // routed and clamped; the model of every learning call
  std::string scope_id;    // the chat context (a project id for project chats)
  std::string session_id;  // recorded as the session of the model-call ledger
  std::string credential;  // the provider key given at capture, possibly empty
  std::optional<std::string> selected_model;  // the model context's choice
  std::optional<std::string> org_id;          // the active organisation at capture
  std::optional<LearningProjectOrigin> project_origin;
  LearningTransport transport;
  // The embedding backend of the run's memory items; none when no backend or key is usable for
  // the captured provider and credential (or capturing it failed): the run then stores no vectors.
  std::optional<vectordb::LearningEmbeddingRoute> embedding_route;
  LearningStopFlag stop_flag;  // never null after capture
  std::uint64_t account_generation = 0;
  llm::Provider provider = llm::Provider::OpenRouter;

  // Captures the context of one learning run, its embedding route after the chat route (a
  // failure there only leaves the run without one). Errors: the account boundary's refusal, Config
  // kLearningModelUnavailable for a chosen model the provider does not serve, the own-key rule,
  // Config kLearningConnectionChanged (hosted without a sync configuration, or the credential
  // no longer the active key), the settings, key and URL look-ups.
  [[nodiscard]] static std::expected<LearningContext, AppError> capture(
      llm::Provider provider, std::string credential, std::optional<std::string> model_choice,
      std::string_view request_text, std::string scope_id, std::string session_id,
      std::uint64_t account_generation, LearningStopFlag stop_flag);

  // capture for a caller without a chat model context (a history ingest): the settings'
  // provider, OpenRouter when the hosted proxy would be tried or when an Anthropic or OpenAI
  // setting holds an OpenRouter key, the default learning model clamped to it, a fresh session
  // id and a stop flag of the context's own. Errors: the account boundary's refusal, the
  // settings', then capture's.
  [[nodiscard]] static std::expected<LearningContext, AppError> compatibility(
      std::string credential, std::string scope_id, std::uint64_t account_generation);

  // The account boundary's refusal unchanged; Stream kLearningOriginChanged when stopped, the
  // active organisation differs, or the captured project is gone or no longer the same.
  [[nodiscard]] std::expected<void, AppError> check_current() const;
  // The credential and the route are still the captured ones; the boundary's refusal, the
  // settings or key error unchanged, else Config kLearningConnectionChanged.
  [[nodiscard]] std::expected<void, AppError> check_text_authority(std::string_view credential) const;
  // Hosted (needs an organisation) or direct (the captured chat URL).
  [[nodiscard]] std::expected<llm::CapturedChatRoute, AppError> captured_route() const;

  // True when the stop signal fires now: the generation moved or the stop flag is set.
  bool stop_signal_now() const;

  // Runs `step(stop)` under the context: check_current (its error: the step never starts), the
  // step raced against the stop signal (the signal winning, also at the same moment, gives
  // "Learning stopped."), check_current again (its error replaces the step's result). `step`
  // answers std::expected<T, AppError>; an AppError it throws counts as its error.
  template <class Step>
  auto guarded(Step&& step) const -> std::invoke_result_t<Step&, const CancelToken&>;
};

// The stop signal of one context as a CancelToken, for the life of one step.
class LearningStopWatch {
 public:
  explicit LearningStopWatch(const LearningContext& context);
  ~LearningStopWatch();
  LearningStopWatch(const LearningStopWatch&) = delete;
  LearningStopWatch& operator=(const LearningStopWatch&) = delete;

  CancelToken token() const { return source_.token(); }
  // Ends the watch and joins its thread; true when the signal fired. Idempotent.
  bool finish();

 private:
  void watch();

  std::uint64_t generation_;
  LearningStopFlag flag_;
  CancelSource source_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

template <class Step>
auto LearningContext::guarded(Step&& step) const
    -> std::invoke_result_t<Step&, const CancelToken&> {
  using Result = std::invoke_result_t<Step&, const CancelToken&>;
  if (auto ok = check_current(); !ok) return Result(std::unexpect, std::move(ok.error()));
  std::optional<Result> result;
  bool stopped = false;
  {
    LearningStopWatch watch(*this);
    const CancelToken token = watch.token();
    try {
      result.emplace(step(token));
    } catch (const AppError& e) {
      result.emplace(std::unexpect, e);
    }
    stopped = watch.finish() || stop_signal_now();
  }
  if (stopped) return Result(std::unexpect, learning_stopped_error());
  if (auto ok = check_current(); !ok) return Result(std::unexpect, std::move(ok.error()));
  return std::move(*result);
}

// Waits for the entity's distillation lock under the context's guard: the stop signal ends the
// wait with "Learning stopped." and the lock is never taken. A pool task declares itself
// long-running while it waits.
[[nodiscard]] std::expected<DistillHolder, AppError> acquire_distill_lock_guarded(
    const LearningContext& context, std::string_view entity_id);

}  // namespace zorv::memory
