/*
 * Runs one workflow as a remote job: submit it, poll its status, list its outputs and download
 * them, with the job id from the first answer feeding the later tool calls. Failures travel as
 * exceptions, since call_tool throws the error value that cloud_call returns. A stop during
 * polling is caught in cloud_render so that the job can be cancelled on the service before the
 * exception goes on. cancel_cloud_job does not use call_tool, because it needs a time limit and a
 * token of its own.
 */
#include "comfy/cloud_render.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "comfy/cloud_mcp.hpp"
#include "comfy/download.hpp"
#include "comfy/endpoints.hpp"
#include "comfy/workflow.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "json/json.hpp"

namespace zorv::comfy {

namespace {

// Tried in this order, so "job_id" wins over a plain "id" when an answer holds both.
constexpr std::array<std::string_view, 4> kJobIdKeys = {"job_id", "jobId", "id", "prompt_id"};
constexpr std::array<std::string_view, 4> kStatusKeys = {"job_status", "state", "raw_status",
                                                         "status"};
// Looked for inside the lowercased status, so a stem covers several forms: "fail" matches "failed"
// and "failure", "cancel" matches "canceled" and "cancelled".
constexpr std::array<std::string_view, 3> kFailureWords = {"fail", "error", "cancel"};
// "succeed" is needed beside "success", because "succeeded" does not contain "success".
constexpr std::array<std::string_view, 4> kDoneWords = {"complete", "success", "succeed", "done"};

AppError render_failure(std::string text) { return AppError(app_error::Stream{std::move(text)}); }

void send_report(const ProgressCallback& on_progress, const char* phase, const char* message) {
  if (on_progress) on_progress(RenderProgress::make(phase, message));
}

// Cut to kCloudQuoteChars, so a large answer cannot flood an error message.
std::string quoted(const nlohmann::json& payload) {
  return truncate(json::dump_compact(payload), kCloudQuoteChars);
}

// One tool of the service: the payload of its result.
nlohmann::json call_tool(std::string_view api_key, std::string_view tool, nlohmann::json arguments,
                         const CancelToken& cancel) {
  nlohmann::json params = nlohmann::json::object();
  params["name"] = std::string(tool);
  params["arguments"] = std::move(arguments);
  auto result = cloud_call(api_key, "tools/call", types::FreeJson(std::move(params)), cancel);
  if (!result) throw std::move(result.error());
  return tool_payload(result->value());
}

bool holds_any(std::string_view status, std::span<const std::string_view> words) {
  for (const auto w : words)
    if (status.find(w) != std::string_view::npos) return true;
  return false;
}

// The links of the output answer: the "results" items' "url" (or "inline_url" when an item has
// no "url"), else every link in the answer with consecutive repeats counted once.
std::vector<std::string> download_links(const nlohmann::json& payload) {
  std::vector<std::string> links;
  if (payload.is_object())
    if (auto results = payload.find("results"); results != payload.end() && results->is_array())
      for (const auto& item : *results) {
        if (!item.is_object()) continue;
        auto taken = item.find("url");
        if (taken == item.end()) taken = item.find("inline_url");
        if (taken != item.end() && taken->is_string()) links.push_back(taken->get<std::string>());
      }
  // Also reached when "results" is there but yields no text link.
  if (links.empty()) {
    collect_urls(payload, links);
    // std::unique drops neighbouring repeats only: a, a, b, a becomes a, b, a.
    links.erase(std::unique(links.begin(), links.end()), links.end());
  }
  return links;
}

// Asks for the job's status every 3 s until it holds a completion word; a failure word, the
// 10 minutes passing or a failed call throw.
void wait_for_job(std::string_view api_key, const std::string& job_id, const CancelToken& cancel) {
  // Monotonic time, so a change of the system's clock neither shortens nor extends the wait.
  const MonoTime deadline = clock().now_mono() + kCloudPollDeadline;
  for (;;) {
    // Tested before each wait only: the last status request may go out up to one interval
    // after the deadline.
    if (clock().now_mono() > deadline) throw render_failure(std::string(kCloudTimedOut));
    // The wait comes before the request, so the first status is asked one interval after the
    // submission, and a token that ends the wait stops the loop before another request goes out.
    if (const CancelReason r = cancel.wait_for(kCloudPollInterval); r != CancelReason::None)
      throw Cancelled(r);
    const nlohmann::json answer =
        call_tool(api_key, "get_job_status", {{"prompt_id", job_id}}, cancel);
    // An answer without a status text becomes an empty string, which matches neither word list, so
    // polling goes on.
    const std::string status =
        text::to_ascii_lowercase(find_string_like(answer, kStatusKeys).value_or(""));
    // Failure words are tested first: "completed with errors" holds both "complete" and "error"
    // and must count as failed.
    if (holds_any(status, kFailureWords))
      throw render_failure("Comfy Cloud job " + truncate(job_id, kCloudQuoteChars) + ": " +
                         quoted(answer));
    if (holds_any(status, kDoneWords)) return;
  }
}

}  // namespace

void cancel_cloud_job(std::string_view api_key, std::string_view job_id) noexcept {
  try {
    // Created before the request is prepared; what is left of it becomes the call's timeout.
    const JobCancelBudget budget;
    nlohmann::json params = nlohmann::json::object();
    params["name"] = "cancel_job";
    params["arguments"] = {{"prompt_id", std::string(job_id)}};
    // cloud_render calls this after its own token has fired, so the call needs a token that does
    // not end it at once.
    auto result = cloud_call(api_key, "tools/call", types::FreeJson(std::move(params)), CancelToken::never(),
                             budget.left());
    // Thrown only to reach the handler below, so a refused call and an exception end in the same
    // warning.
    if (!result) throw std::move(result.error());
  } catch (const std::exception& e) {
    log::logger("zorv_lib")->warn("Comfy Cloud job {} was stopped here but may still run on the service: {}",
                                  truncate(text::from_utf8_lossy(job_id), kCloudQuoteChars),
                                  redaction::redact_secrets(e.what()));
  }
}

std::vector<RenderOutput> cloud_render(std::string_view api_key, const nlohmann::json& workflow,
                                       const ProgressCallback& on_progress,
                                       const CancelToken& cancel) {
  send_report(on_progress, "queued", "Submitting to Comfy Cloud...");
  const nlohmann::json submitted =
      call_tool(api_key, "submit_workflow", {{"workflow", workflow}}, cancel);
  const auto job_id = find_string_like(submitted, kJobIdKeys);
  // Without an id the job can be neither polled nor cancelled, so the render ends here.
  if (!job_id) throw render_failure("Comfy Cloud didn't return a job id: " + quoted(submitted));

  send_report(on_progress, "generating", "Rendering on Comfy Cloud...");
  try {
    // Only the wait is guarded: before it there is no id to cancel with, and after it the service
    // has reported the job done.
    wait_for_job(api_key, *job_id, cancel);
  } catch (const Cancelled&) {
    // Stopped here, the job would go on running (and billing) on the service for nobody.
    cancel_cloud_job(api_key, *job_id);
    throw;
  }

  send_report(on_progress, "downloading", "Downloading from Comfy Cloud...");
  const nlohmann::json output = call_tool(
      api_key, "get_output",
      {{"prompt_id", *job_id}, {"client_os", "darwin"}, {"inline_urls", true}}, cancel);
  const std::vector<std::string> links = download_links(output);
  if (links.empty())
    throw render_failure("Comfy Cloud returned no download URL: " + quoted(output));

  // `policy` may refer into this copy, so `e` has to outlive the download loop.
  const Endpoints e = endpoints();
  const web::AddressPolicy& policy =
      e.download_policy ? *e.download_policy : web::public_address_policy();
  std::vector<RenderOutput> images;
  std::size_t total = 0;
  for (std::size_t i = 0; i < links.size() && i < kMaxCloudOutputs; ++i) {
    // Each download may use only what the earlier ones left: after four images of 60 MiB, 16 MiB
    // of the job's 256 remain. As a body past that room throws, `total` cannot pass the limit and
    // the subtraction cannot wrap.
    images.push_back(download_output(links[i], "cloud_" + std::to_string(i) + ".png", false,
                                     cancel, policy, kMaxJobImageBytes - total));
    total += images.back().bytes.size();
  }
  return images;
}

}  // namespace zorv::comfy
