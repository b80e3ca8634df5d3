#pragma once
// Social enrichment jobs: the job record (MonidJobRequest) with its stored form inside research
// outbox rows, the jobs of a brand's links (one per usable link) and their entry into the research
// outbox, and the request body in which the outbox drain posts one.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::research {
class ResearchContext;
}

namespace zorv::research::monid_jobs {

using Link = std::optional<std::string_view>;

struct MonidJobRequest {
  std::string platform;  // "instagram", "twitter", "youtube", "linkedin", "facebook", "website"
  std::string handle;    // never empty
  std::string client;    // "zorv_client_id": the client the research is for
  bool operator==(const MonidJobRequest&) const = default;
};

// One job per link that gives a handle by social_handle::normalize_handle (the brand scrape's
// rule), in the platform order instagram, twitter, youtube, linkedin, facebook, website; no
// de-duplication.
std::vector<MonidJobRequest> jobs_from_brand(std::string_view client, Link instagram,
                                             Link twitter, Link youtube, Link website,
                                             Link linkedin, Link facebook);

// jobs_from_brand queued with brelm_outbox::enqueue_jobs under the context (its error unchanged,
// and then nothing else happens), then a drain kicked, also when there was no job.
[[nodiscard]] std::expected<void, AppError> enqueue(const ResearchContext& context,
                                                    std::string_view client, Link instagram,
                                                    Link twitter, Link youtube, Link website,
                                                    Link linkedin, Link facebook);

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
