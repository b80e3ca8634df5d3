#include "research/monid_jobs.hpp"

#include <nlohmann/json.hpp>

namespace zorv::research::monid_jobs {

nlohmann::ordered_json body_json(const MonidJobRequest& job, std::string_view idempotency_key,
                                 const std::optional<std::string>& workspace) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["handle"] = job.handle;
  body["idempotency_key"] = std::string(idempotency_key);
  body["platform"] = job.platform;
  body["workspace_id"] = workspace ? nlohmann::ordered_json(*workspace) : nlohmann::ordered_json();
  body["zorv_client_id"] = job.client;
  return body;
}

}  // namespace zorv::research::monid_jobs
