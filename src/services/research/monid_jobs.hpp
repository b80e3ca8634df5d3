#pragma once
// Social enrichment jobs: the job record (MonidJobRequest) with its stored form inside research
// outbox rows, and the request body in which the outbox drain posts one.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

namespace zorv::research::monid_jobs {

struct MonidJobRequest {
  std::string platform;  // "instagram", "twitter", "youtube", "linkedin", "facebook", "website"
  std::string handle;    // never empty
  std::string client;    // "zorv_client_id": the client the research is for
  bool operator==(const MonidJobRequest&) const = default;
};

// {"handle", "idempotency_key", "platform", "workspace_id", "zorv_client_id"} in that (sorted)
// order; an absent workspace is null.
nlohmann::ordered_json body_json(const MonidJobRequest& job, std::string_view idempotency_key,
                                 const std::optional<std::string>& workspace);

}  // namespace zorv::research::monid_jobs

// Stored as {"platform", "handle", "zorv_client_id"}: three required strings, each once; other
// keys are ignored.
template <>
struct zorv::json::Describe<zorv::research::monid_jobs::MonidJobRequest> {
  using R = zorv::research::monid_jobs::MonidJobRequest;
  static constexpr std::string_view name = "MonidJobRequest";
  static constexpr auto fields = field_table(field("platform", &R::platform),
                                             field("handle", &R::handle),
                                             field("zorv_client_id", &R::client));
};
