/*
 * Asks a model for a chat turn's plan and turns its free-form reply into a temperature and a list
 * of steps. The call runs first, then its outcome goes into the model-call ledger, and then the
 * reply is read. Temperature and steps are read separately from the same text, so a reply with an
 * unusable temperature can still give steps.
 */
#include "orchestrator/plan.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "llm/client.hpp"
#include "llm/stream.hpp"
#include "orchestrator/design_model_context.hpp"
#include "store/account_boundary.hpp"
#include "usage/model_calls.hpp"

namespace zorv::orchestrator {
namespace {

// Cuts from the first brace to the last, so prose or code fences around the object do no harm.
std::optional<float> plan_reply_temperature(std::string_view reply) {
  const std::size_t open = reply.find('{');
  const std::size_t close = reply.rfind('}');
  // A reply such as "} {" has both braces but no object between them: close is 0, open is 2.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  auto value = json::parse_value(reply.substr(open, close - open + 1));
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("temperature");
  if (it == value->end() || !it->is_number()) return std::nullopt;
  // A number beyond the float range becomes an infinity, which the clamp brings back.
  const auto t = static_cast<float>(it->get<double>());
  // A reply of 1.7 becomes 1.0, and 0 becomes 0.1.
  return std::clamp(t, kPlanTemperatureMin, kPlanTemperatureMax);
}

}  // namespace

RequestPlan read_plan_reply(std::string_view reply) {
  return RequestPlan{plan_reply_temperature(reply), chat::plan_from_answer(reply)};
}

std::expected<RequestPlan, AppError> Orchestrator::plan(std::string_view request,
                                                        const orchestrator::DesignModelContext& context,
                                                        llm::Provider provider,
                                                        std::string_view key,
                                                        const CancelToken& cancel) const {
  const std::string model = context.route_model(request, provider);
  std::vector<nlohmann::json> messages;
  messages.push_back(nlohmann::json{
      {"role", "user"},
      {"content", "User request: " + std::string(request) + "\n\nProduce a plan."}});

  // Read before the blocking call, so the record belongs to the account that started it even if
  // the account changes meanwhile.
  const std::uint64_t generation = account_boundary::generation();
  auto reply = llm::chat(*llm_, key, model, kPlanSystemPrompt, std::move(messages),
                         kPlanningTemperature, provider, cancel);

  usage::ModelCallContext call;
  call.account_generation = generation;
  call.purpose = kPlanningPurpose;
  call.selected_model = model;
  call.requested_model = context.model ? std::string_view(*context.model) : std::string_view(model);
  if (reply) {
    const usage::ModelCallResponse response = llm::to_model_call_response(*reply);
    usage::record_model_call(call, usage::ModelCallOutcome::Completed, &response);
  } else {
    usage::record_model_call(call, usage::ModelCallOutcome::Failed);
  }
  // Comes after the ledger entry, so failed calls are recorded too.
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_plan_reply(reply->content);
}

}  // namespace zorv::orchestrator
