#include "research/fastmoss_jobs.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "research/research_context.hpp"
#include "research/research_proxy.hpp"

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
  if (caller.is_cancelled()) return std::nullopt;
  if (sent.error().kind == http::HttpErrorKind::Cancelled)
    return std::unexpected(stale_research_error());
  return std::unexpected(AppError(app_error::McpUnreachable{std::move(sent.error().text)}));
}

Problem deliver(const ResearchContext& context, const FastmossJobRequest& job,
                const CancelToken& cancel) {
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
        return post(*client, std::move(request), token, cancel);
      },
      cancel);
  if (cancel.is_cancelled()) return std::nullopt;
  if (!status) return status.error().message();
  if (!*status) return std::nullopt;
  return research_proxy::delivery_status_problem(**status);
}

}  // namespace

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
