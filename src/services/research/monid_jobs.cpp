/*
 * Turns a brand's links into research jobs, queues them in the outbox and builds the JSON body of
 * a single job. enqueue takes its list from jobs_from_brand, and a drain is requested after the
 * queueing has succeeded.
 */
#include "research/monid_jobs.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "research/brelm_outbox.hpp"
#include "research/research_context.hpp"
#include "research/social_handle.hpp"

namespace zorv::research::monid_jobs {

// The links share one type, so swapped arguments still compile. The table order, with website
// last, is the order of the jobs, not that of the parameters.
std::vector<MonidJobRequest> jobs_from_brand(std::string_view client, Link instagram,
                                             Link twitter, Link youtube, Link website,
                                             Link linkedin, Link facebook) {
  const std::pair<const char*, Link> links[] = {{"instagram", instagram}, {"twitter", twitter},
                                                {"youtube", youtube},     {"linkedin", linkedin},
                                                {"facebook", facebook},   {"website", website}};
  std::vector<MonidJobRequest> out;
  for (const auto& [platform, link] : links) {
    if (!link) continue;
    // A link that gives no handle is skipped without an error, so the list may be shorter than the
    // links given, or empty.
    if (auto handle = social_handle::normalize_handle(*link))
      out.push_back(MonidJobRequest{platform, std::move(*handle), std::string(client)});
  }
  return out;
}

std::expected<void, AppError> enqueue(const ResearchContext& context, std::string_view client,
                                      Link instagram, Link twitter, Link youtube, Link website,
                                      Link linkedin, Link facebook) {
  const std::vector<MonidJobRequest> jobs =
      jobs_from_brand(client, instagram, twitter, youtube, website, linkedin, facebook);
  if (auto queued = brelm_outbox::enqueue_jobs(context, jobs); !queued) return queued;
  brelm_outbox::kick(context);
  return {};
}

nlohmann::ordered_json body_json(const MonidJobRequest& job, std::string_view idempotency_key,
                                 const std::optional<std::string>& workspace) {
  // ordered_json writes members in insertion order, here alphabetical, so moving a line changes
  // the text produced.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["handle"] = job.handle;
  body["idempotency_key"] = std::string(idempotency_key);
  body["platform"] = job.platform;
  // Without a workspace the member is written as null, not left out.
  body["workspace_id"] = workspace ? nlohmann::ordered_json(*workspace) : nlohmann::ordered_json();
  body["zorv_client_id"] = job.client;
  return body;
}

}  // namespace zorv::research::monid_jobs
