#include "research/monid_jobs.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "research/brelm_outbox.hpp"
#include "research/internal/link_text.hpp"
#include "research/research_context.hpp"

namespace zorv::research::monid_jobs {

namespace {

constexpr std::string_view kYoutubeDomain = "youtube.com";

bool is_link(std::string_view trimmed) {
  const std::string lower = text::to_ascii_lowercase(trimmed);
  return lower.starts_with("http://") || lower.starts_with("https://") ||
         lower.find(".com/") != std::string::npos;
}

std::string_view link_candidate(std::string_view trimmed) {
  const std::string_view rest = internal::link_rest(trimmed);
  const std::vector<std::string_view> segments = internal::link_segments(rest);
  if (segments.empty()) return rest;
  if (segments.size() == 1) return segments[0];
  const bool youtube =
      text::to_ascii_lowercase(segments[0]).find(kYoutubeDomain) != std::string::npos;
  if (youtube && segments[1] == "channel") return segments.size() > 2 ? segments[2] : "";
  return segments[1];
}

}  // namespace

std::optional<std::string> normalize_handle(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string_view candidate =
      internal::without_at_signs(is_link(trimmed) ? link_candidate(trimmed) : trimmed);
  if (candidate.empty()) return std::nullopt;
  return std::string(candidate);
}

std::vector<MonidJobRequest> jobs_from_brand(std::string_view client, Link instagram,
                                             Link twitter, Link youtube, Link website,
                                             Link linkedin, Link facebook) {
  const std::pair<const char*, Link> links[] = {{"instagram", instagram}, {"twitter", twitter},
                                                {"youtube", youtube},     {"linkedin", linkedin},
                                                {"facebook", facebook},   {"website", website}};
  std::vector<MonidJobRequest> out;
  for (const auto& [platform, link] : links) {
    if (!link) continue;
    if (auto handle = normalize_handle(*link))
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
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["handle"] = job.handle;
  body["idempotency_key"] = std::string(idempotency_key);
  body["platform"] = job.platform;
  body["workspace_id"] = workspace ? nlohmann::ordered_json(*workspace) : nlohmann::ordered_json();
  body["zorv_client_id"] = job.client;
  return body;
}

}  // namespace zorv::research::monid_jobs
