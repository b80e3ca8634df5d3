#include "orchestrator/pricing.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "chat/spend_records.hpp"
#include "json/json.hpp"
#include "llm/client.hpp"

namespace zorv::orchestrator {

std::expected<std::vector<chat::EnginePricing>, AppError> Orchestrator::fetch_pricing(
    std::string_view key) const {
  auto url = llm::Provider(llm::Provider::OpenRouter).models_url();
  if (!url) return std::unexpected(std::move(url.error()));
  // raw_get bounds the connect and the whole exchange: the usage screens call this on every
  // request, so a price host that never answers must not hold them.
  auto got = llm_->raw_get(key, *url);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!got->success) return std::unexpected(AppError::client(got->status, std::string(kCannotFetchPricing)));
  auto body = json::parse_value(got->body);
  if (!body) return std::unexpected(body.error().to_app_error());
  return chat::pricing_from_model_list(*body);
}

}  // namespace zorv::orchestrator
