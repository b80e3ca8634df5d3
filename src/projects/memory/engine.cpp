/*
 * Holds the shared model client and runs a single learning model call between checks of its
 * context. learning_chat checks the context, makes the call under the context's guard, checks
 * again, and lets a reply through only if the context and the credential still hold. All its
 * paths, a refusal before the call included, run on to one ledger record at the end, so an early
 * return would leave a call unrecorded.
 */
#include "memory/engine.hpp"

#include <nlohmann/json.hpp>

#include "llm/client.hpp"
#include "llm/hosted.hpp"
#include "memory/learning_context.hpp"
#include "usage/model_calls.hpp"

namespace zorv::memory {

namespace {

constexpr float kLearningTemperature = 0.3F;

}  // namespace

MemoryEngine::MemoryEngine() : llm_client_(std::make_shared<llm::LlmClient>()) {}

void MemoryEngine::set_llm_client(std::shared_ptr<const llm::LlmClient> client) {
  // Refusing null keeps llm_client_ set from the constructor on.
  if (!client) return;
  std::lock_guard lock(mu_);
  llm_client_ = std::move(client);
}

std::shared_ptr<const llm::LlmClient> MemoryEngine::llm_client() const {
  // The caller gets its own shared pointer, so a call in progress keeps its client alive when
  // another one is installed.
  std::lock_guard lock(mu_);
  return llm_client_;
}

std::expected<llm::StreamResult, AppError> MemoryEngine::learning_chat(
    std::vector<nlohmann::json> messages, const LearningContext& context, std::string_view credential,
    std::string_view purpose, std::string_view system, std::uint32_t round) const {
  // A placeholder, since the type needs a value or an error; both branches below overwrite it.
  std::expected<llm::StreamResult, AppError> result(std::unexpect, AppError::config(""));
  bool reply_kept = false;
  if (auto current = context.check_current(); !current) {
    result = std::unexpected(std::move(current.error()));
  } else {
    const std::shared_ptr<const llm::LlmClient> client = llm_client();
    result = context.guarded(
        [&](const CancelToken& stop) -> std::expected<llm::StreamResult, AppError> {
          if (!client)
            return std::unexpected(AppError::config("The language model client is not available."));
          auto route = context.captured_route();
          if (!route) return std::unexpected(std::move(route.error()));
          if (std::holds_alternative<llm::CapturedChatRoute::Direct>(route->route) &&
              context.credential.empty())
            return std::unexpected(authority_changed());
          // The options hold only a pointer to this guard, and its check captures by reference, so
          // both must stay in this scope until the stream call returns.
          const llm::ChatRouteGuard guard{
              *route, [&]() -> std::expected<void, AppError> {
                if (auto ok = context.check_current(); !ok) return ok;
                if (auto ok = context.check_text_authority(credential); !ok) return ok;
                return llm::require_dorez_byok(context.provider, credential, context.model);
              }};
          llm::StreamOptions options;
          options.route_guard = &guard;
          options.cancel = context.stop_flag;
          options.token = stop;
          // The messages are moved out here, so this lambda can do its work only once.
          return llm::stream_chat_with_tools_inner(*client, credential, context.model, system,
                                                   std::move(messages), {}, options,
                                                   kLearningTemperature, context.provider);
        });
    const bool call_ok = result.has_value();
    // A context that has ended replaces the result even when the call itself failed, so the caller
    // sees the reason for the stop and not an error that may only follow from it.
    if (auto again = context.check_current(); !again) result = std::unexpected(std::move(again.error()));
    reply_kept = call_ok && result.has_value();
    // Only a success is replaced here; an earlier error is kept as it is.
    if (auto authority = context.check_text_authority(credential); !authority && result)
      result = std::unexpected(std::move(authority.error()));
  }
  const bool cancelled = !context.check_current();

  usage::ModelCallContext call;
  call.account_generation = context.account_generation;
  call.scope_id = context.scope_id;
  call.session_id = context.session_id;
  call.purpose = purpose;
  if (context.selected_model) call.selected_model = *context.selected_model;
  call.requested_model = context.model;
  call.round = round;
  // Cancelled is tested first and so outranks both other outcomes. If the context ends while the
  // model answers, the reply becomes an error above and the call is recorded as cancelled, without
  // a response.
  const usage::ModelCallOutcome outcome = cancelled ? usage::ModelCallOutcome::Cancelled
                                          : result  ? usage::ModelCallOutcome::Completed
                                                    : usage::ModelCallOutcome::Failed;
  // Response details go into the ledger only with a reply that the caller also receives.
  if (reply_kept && result) {
    const usage::ModelCallResponse response = llm::to_model_call_response(*result);
    usage::record_model_call(call, outcome, &response);
  } else {
    usage::record_model_call(call, outcome);
  }
  return result;
}

}  // namespace zorv::memory
