/*
 * Turns a client's TikTok text and web site into a job and posts it to the research service at
 * most once, from a background task. enqueue builds the job on the calling thread, so a text
 * without a handle starts no task; otherwise the task gets its own copies of the context and the
 * job and runs emit. Failures travel upwards as text: post maps the client's outcome, deliver
 * reduces it to an optional problem, and emit logs that problem or a caught exception.
 */
#include "research/fastmoss_jobs.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "core/text.hpp"
#include "research/internal/link_text.hpp"
#include "research/research_context.hpp"
#include "research/research_proxy.hpp"
#include "research/research_tasks.hpp"

namespace zorv::research::fastmoss_jobs {

namespace {

// What the failed delivery's warning shows; none for the outcomes that are done or silent.
using Problem = std::optional<std::string>;

void warn(std::string_view problem) {
  log::logger(kLogTarget)->warn("FastMoss job enqueue failed (brand analysis unchanged): {}",
                                problem);
}

// Sends the job: the status of the answer, whose body is never read; none when the caller's
// token stopped it (no answer, and no problem either).
std::expected<std::optional<int>, AppError> post(const http::Client& client, http::Request request,
                                                 const CancelToken& token,
                                                 const CancelToken& caller) {
  auto sent = client.send(std::move(request), token);
  if (sent) return sent->status();
  // The caller's own stop is tested first because it is silent; a cancellation left after this
  // test did not come from the caller and is reported as stale research.
  if (caller.is_cancelled()) return std::nullopt;
  if (sent.error().kind == http::HttpErrorKind::Cancelled)
    return std::unexpected(stale_research_error());
  return std::unexpected(AppError(app_error::McpUnreachable{std::move(sent.error().text)}));
}

Problem deliver(const ResearchContext& context, const FastmossJobRequest& job,
                const CancelToken& cancel) {
  // Currency is checked before the session token, so an outdated context gives a warning even when
  // it holds no token.
  if (auto current = context.ensure_current(); !current) return current.error().message();
  if (!context.session_token) return std::nullopt;
  auto client = research_proxy::service_client(kDeliveryTimeout);
  if (!client) return std::move(client.error());
  http::Request request = research_proxy::service_post(
      context.server_base, kJobsPath, *context.session_token, json::dump_compact(body_json(job)));
  // The wait checks the context again before sending and a third time after the answer, and
  // abandons the request when the generation moves meanwhile.
  const auto status = context.await_while_current(
      [&](const CancelToken& token) {
        // The request is moved away here, so this callable can send it only once.
        return post(*client, std::move(request), token, cancel);
      },
      cancel);
  // A stop by the caller outranks whatever the wait returned, including an error, so shutting down
  // the task logs nothing.
  if (cancel.is_cancelled()) return std::nullopt;
  if (!status) return status.error().message();
  if (!*status) return std::nullopt;
  return research_proxy::delivery_status_problem(**status);
}

constexpr std::string_view kTiktokDomain = "tiktok.com";

// The first matching suffix wins. Each suffix begins with a dot and so matches whole host labels
// only: "acme.id" gives "ID", while "acme.bid" matches nothing here.
constexpr std::pair<std::string_view, std::string_view> kMarkets[] = {
    {".co.uk", "UK"},  {".org.uk", "UK"}, {".uk", "UK"},     {".co.id", "ID"},  {".id", "ID"},
    {".co.th", "TH"},  {".th", "TH"},     {".vn", "VN"},     {".com.ph", "PH"}, {".ph", "PH"},
    {".com.my", "MY"}, {".my", "MY"},     {".com.sg", "SG"}, {".sg", "SG"},     {".jp", "JP"},
    {".com.au", "AU"}, {".au", "AU"},     {".com.br", "BR"}, {".br", "BR"},     {".com.mx", "MX"},
    {".mx", "MX"}};

bool is_tiktok_host(std::string_view segment) {
  const std::string lower = text::to_ascii_lowercase(segment);
  return lower == kTiktokDomain || lower == "www." + std::string(kTiktokDomain);
}

}  // namespace

std::optional<std::string> normalize_tiktok_handle(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = text::to_ascii_lowercase(trimmed);
  std::string_view candidate = trimmed;
  if (lower.starts_with("http://") || lower.starts_with("https://") ||
      lower.find(std::string(kTiktokDomain) + "/") != std::string::npos) {
    candidate = {};
    for (std::string_view segment : internal::link_segments(internal::link_rest(trimmed))) {
      if (is_tiktok_host(segment)) continue;
      candidate = segment;
      break;
    }
  }
  candidate = internal::without_at_signs(candidate);
  if (candidate.empty()) return std::nullopt;
  return std::string(candidate);
}

std::string market_from_website(std::optional<std::string_view> website) {
  std::string_view rest = website ? text::trim(*website) : std::string_view();
  rest = internal::without_scheme(rest);
  while (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  host = text::trim(host.substr(0, host.find(':')));
  while (host.starts_with("www.")) host.remove_prefix(4);
  const std::string lower = text::to_ascii_lowercase(host);
  // An absent or blank web site arrives here as an empty host, and a name without a dot, such as
  // "localhost", cannot match a suffix.
  if (lower.empty() || lower.find('.') == std::string::npos) return "US";
  for (const auto& [suffix, market] : kMarkets) {
    if (lower.ends_with(suffix)) return std::string(market);
  }
  return "US";
}

std::optional<FastmossJobRequest> job_from_handles(std::string_view client,
                                                   std::optional<std::string_view> tiktok,
                                                   std::optional<std::string_view> website) {
  std::optional<std::string> handle = normalize_tiktok_handle(tiktok.value_or(""));
  if (!handle) return std::nullopt;
  return FastmossJobRequest{std::move(*handle), market_from_website(website), std::string(client)};
}

void enqueue(const ResearchContext& context, std::string_view client,
             std::optional<std::string_view> tiktok, std::optional<std::string_view> website) {
  std::optional<FastmossJobRequest> job = job_from_handles(client, tiktok, website);
  if (!job) return;
  // Captured by value because the task may outlive this call; the job already owns its strings, so
  // none of the caller's views are kept.
  spawn_research_task([context, job = std::move(*job)](const CancelToken& cancel) {
    emit(context, job, cancel);
  });
}

nlohmann::ordered_json body_json(const FastmossJobRequest& job) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["handle"] = job.handle;
  body["market"] = job.market;
  body["zorv_client_id"] = job.client;
  return body;
}

void emit(const ResearchContext& context, const FastmossJobRequest& job, const CancelToken& cancel) {
  try {
    if (const Problem problem = deliver(context, job, cancel)) warn(*problem);
  } catch (const std::exception& e) {
    // Nothing of a delivery may reach the work that started it.
    warn(e.what());
  }
}

}  // namespace zorv::research::fastmoss_jobs
