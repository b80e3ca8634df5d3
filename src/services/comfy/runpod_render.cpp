/*
 * Submits a workflow as a remote job, polls it to its end and turns the final answer into image
 * bytes. runpod_render drives the sequence: keyed_send posts the job, job_id_of extracts its id,
 * runpod_wait returns the completed status answer, and runpod_outputs decodes or downloads the
 * images that answer names. The two request helpers return failures as values, so that each step
 * can word its own error before throwing it. A stop takes another path: it passes through the
 * helpers as Cancelled, and during polling it triggers cancel_runpod_job before it reaches the
 * caller.
 */
#include "comfy/runpod_render.hpp"

#include <cstring>
#include <expected>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "comfy/backend.hpp"
#include "comfy/download.hpp"
#include "comfy/endpoints.hpp"
#include "comfy/internal/http_answer.hpp"
#include "comfy/workflow.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "net/http.hpp"

namespace zorv::comfy {

namespace {

AppError runpod_failure(std::string text) { return AppError(app_error::Stream{std::move(text)}); }

void runpod_report(const ProgressCallback& on_progress, const char* phase, const char* message) {
  if (on_progress) on_progress(RenderProgress::make(phase, message));
}

// The cut at kRunPodQuoteChars keeps an answer with inline images from filling the error text with
// megabytes of Base64.
std::string runpod_quoted(const nlohmann::json& value) {
  return truncate(json::dump_compact(value), kRunPodQuoteChars);
}

// A request that carries the key: a client of its own that never follows a redirect to another
// origin, where the header would go with it.
std::expected<http::Response, std::string> keyed_send(
    http::Request req, std::string_view api_key, const CancelToken& cancel,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  const Endpoints e = endpoints();
  http::ClientOptions options;
  // A caller's limit can only shorten the configured one: with a request_timeout of 20 s, 800 ms
  // stays 800 ms and 60 s becomes 20 s.
  options.total_timeout = timeout ? std::min(*timeout, e.request_timeout) : e.request_timeout;
  options.cross_origin_redirects = false;
  options.ca_file = e.ca_file;
  req.headers.push_back({"Authorization", fmt::format("Bearer {}", api_key), true});
  auto sent = http::Client(std::move(options)).send(std::move(req), cancel);
  if (sent) return std::move(*sent);
  // A stop leaves here as Cancelled, so the text returned below stands for a real failure and
  // callers need not tell the two apart.
  internal::rethrow_cancel(sent.error(), cancel);
  return std::unexpected(std::move(sent.error().text));
}

// For an answer over the cap only the error's text is rewritten; its kind stays, because
// runpod_wait recognises this failure by it. A cap of 16 << 20 bytes reads as "16 MiB".
std::expected<std::string, http::HttpError> runpod_body(http::Response& response, std::size_t cap,
                                                      const CancelToken& cancel) {
  auto body = response.read_all(cap);
  if (body) return std::move(*body);
  internal::rethrow_cancel(body.error(), cancel);
  if (body.error().kind == http::HttpErrorKind::TooLarge)
    body.error().text = fmt::format("RunPod answer is larger than {} MiB", cap >> 20);
  return body;
}

// RunPod's job ids are short runs of letters, digits, "-" and "_"; the id goes into the path of
// a keyed request, so nothing else may pass.
const std::string* job_id_of(const nlohmann::json& submitted) {
  // The result points into `submitted` and is null for a missing, non-text or refused id alike, so
  // the caller needs a single test.
  if (!submitted.is_object()) return nullptr;
  const auto it = submitted.find("id");
  if (it == submitted.end() || !it->is_string()) return nullptr;
  const auto& id = it->get_ref<const std::string&>();
  return valid_runpod_id(id) ? &id : nullptr;
}

// The text after the last comma: a data URL's payload, or the whole text. The search runs over
// the whole payload (megabytes), so it is glibc's vectorised memrchr, not a loop a byte at a time.
std::string_view base64_part(std::string_view text) {
  // Base64 has no comma, so the last one can only end a prefix: "data:image/png;base64,AAAA" gives
  // "AAAA". Empty text is settled first because its data pointer may be null.
  const void* comma = text.empty() ? nullptr : ::memrchr(text.data(), ',', text.size());
  if (!comma) return text;
  return text.substr(static_cast<std::size_t>(static_cast<const char*>(comma) - text.data()) + 1);
}

RenderOutput decoded_output(std::string_view text, std::string filename) {
  auto bytes = hash::base64_decode(base64_part(text));
  if (!bytes)
    throw runpod_failure("RunPod image decode failed: not canonical standard Base64");
  RenderOutput out{std::move(filename), std::move(*bytes)};
  // With `false` for video an MP4 is refused and only the four image formats pass. The extension
  // found is not used: the file name stays as given.
  if (!output_extension(out.bytes, false))
    throw runpod_failure("RunPod image decode failed: the data is not an image");
  return out;
}

// Null for a missing field and for one of another type alike. The pointer refers into `item`,
// which spares a copy of a Base64 text that may be megabytes long.
const std::string* runpod_text(const nlohmann::json& item, std::string_view name) {
  const auto it = item.find(name);
  return it != item.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

const nlohmann::json* runpod_image_list(const nlohmann::json& output) {
  if (output.is_object())
    if (const auto it = output.find("images"); it != output.end() && it->is_array()) return &*it;
  return output.is_array() ? &output : nullptr;
}

// Polls the job's status until it completes (its last status answer) or fails.
nlohmann::json runpod_wait(const std::string& base, const std::string& job_id, std::string_view api_key,
                           MonoTime deadline, const CancelToken& cancel) {
  nlohmann::json answer;
  for (;;) {
    // Tested before each wait only: the last status request may go out up to one interval
    // after the deadline.
    if (clock().now_mono() > deadline) throw runpod_failure(std::string(kRunPodTimedOut));
    // Waiting before asking puts the first status request one interval after the submission, and
    // lets a stop end the pause early.
    if (const CancelReason r = cancel.wait_for(kRunPodPollInterval); r != CancelReason::None)
      throw Cancelled(r);
    auto polled = keyed_send({.url = base + "/status/" + job_id}, api_key, cancel);
    if (!polled) throw runpod_failure(std::move(polled.error()));
    auto status_body = runpod_body(*polled, kMaxRunPodStatusAnswerBytes, cancel);
    // Of the body errors only this one ends the wait, since asking again would most likely meet
    // the same cap. The others count as an answer without a status, and the loop goes on.
    if (!status_body && status_body.error().kind == http::HttpErrorKind::TooLarge)
      throw runpod_failure(std::move(status_body.error().text));
    // An answer that cannot be read or is not JSON holds no status: the job is still running.
    answer = status_body ? json::parse_outside_or_discarded(*status_body) : nlohmann::json();
    if (answer.is_discarded()) answer = nullptr;
    // Compared whole and case-sensitively; a status that is not text is no word at all.
    const std::string* status = answer.is_object() ? runpod_text(answer, "status") : nullptr;
    const std::string_view word = status ? std::string_view(*status) : std::string_view();
    if (word == "COMPLETED") return answer;
    if (word == "FAILED" || word == "CANCELLED" || word == "TIMED_OUT") {
      const auto error = answer.find("error");
      const std::string why =
          error == answer.end() ? std::string("unknown error") : runpod_quoted(*error);
      throw runpod_failure("RunPod job failed: " + why);
    }
  }
}

}  // namespace

std::vector<RenderOutput> runpod_outputs(const nlohmann::json& output, const CancelToken& cancel) {
  std::vector<RenderOutput> images;
  if (const nlohmann::json* items = runpod_image_list(output)) {
    const Endpoints e = endpoints();
    // The reference may point into `e`, which therefore has to stay alive for the whole loop.
    const web::AddressPolicy& policy =
        e.download_policy ? *e.download_policy : web::public_address_policy();
    std::size_t position = 0;
    for (const auto& item : *items) {
      if (images.size() == kMaxRunPodOutputs) break;
      // Skipped items are counted too, so a generated name carries the index in the list: after a
      // first item that is no object, a link with an empty file name becomes "runpod_1.png".
      const std::size_t at = position++;
      if (!item.is_object()) continue;
      const std::string* name = runpod_text(item, "filename");
      std::string filename = name ? *name : std::string("render.png");
      if (const std::string* data = runpod_text(item, "data")) {
        images.push_back(decoded_output(*data, std::move(filename)));
        continue;
      }
      // A "url" that is present wins even when it is not text; the item is then skipped without a
      // look at "data_url".
      const bool has_url = item.contains("url");
      const std::string* link = runpod_text(item, has_url ? "url" : "data_url");
      if (!link) continue;
      if (filename.empty()) filename = fmt::format("runpod_{}.png", at);
      // A data URL holds its image already; fetching it is no business of an HTTP client.
      if (text::to_ascii_lowercase(std::string_view(*link).substr(0, 5)) == "data:")
        images.push_back(decoded_output(*link, std::move(filename)));
      else
        images.push_back(download_output(*link, std::move(filename), false, cancel, policy));
    }
  }
  if (images.empty())
    throw runpod_failure("RunPod finished but returned no images: " + runpod_quoted(output));
  return images;
}

void cancel_runpod_job(std::string_view api_key, std::string_view endpoint_id,
                       std::string_view job_id) noexcept {
  try {
    const JobCancelBudget budget;
    // The caller's token has usually fired by now and would end this request as well, so it gets
    // one that never fires and is bounded by the budget instead.
    auto sent = keyed_send({.method = "POST",
                            .url = fmt::format("{}/v2/{}/cancel/{}", endpoints().runpod_base,
                                               endpoint_id, job_id)},
                           api_key, CancelToken::never(), budget.left());
    if (!sent) throw runpod_failure(std::move(sent.error()));
    if (sent->status() < 200 || sent->status() > 299)
      throw runpod_failure("HTTP " + std::to_string(sent->status()));
  } catch (const std::exception& e) {
    log::logger("zorv_lib")->warn("RunPod job {} was stopped here but may still run on the endpoint: {}",
                                  job_id, redaction::redact_secrets(e.what()));
  }
}

std::vector<RenderOutput> runpod_render(std::string_view api_key, std::string_view endpoint_id,
                                        const nlohmann::json& workflow,
                                        const ProgressCallback& on_progress,
                                        const CancelToken& cancel) {
  runpod_report(on_progress, "queued", "Submitting to RunPod...");
  const std::string base = fmt::format("{}/v2/{}", endpoints().runpod_base, endpoint_id);

  nlohmann::json job = nlohmann::json::object();
  job["input"] = nlohmann::json::object({{"workflow", workflow}});
  http::Request submit{.method = "POST",
                       .url = base + "/run",
                       .headers = {{"Content-Type", "application/json"}},
                       .body = json::dump_compact(job)};
  auto sent = keyed_send(std::move(submit), api_key, cancel);
  if (!sent) throw runpod_failure("RunPod submit failed: " + sent.error());
  auto body = runpod_body(*sent, kMaxRunPodSubmitAnswerBytes, cancel);
  if (!body) throw runpod_failure("RunPod submit failed: " + body.error().text);
  auto submitted = json::parse_outside(*body);
  if (!submitted) throw runpod_failure("RunPod submit failed: " + submitted.error().message());
  const std::string* found = job_id_of(*submitted);
  if (!found) throw runpod_failure("RunPod rejected the job: " + runpod_quoted(*submitted));
  const std::string job_id = *found;

  runpod_report(on_progress, "generating",
                "Rendering on RunPod... (cold starts can take a minute)");
  // The polling time starts once the job is accepted, so a slow submission takes nothing from it.
  const MonoTime deadline = clock().now_mono() + kRunPodPollDeadline;
  nlohmann::json answer;
  try {
    // Only this step is wrapped: before it no job id is known, and after it the job has completed,
    // so in neither case is there a job to cancel.
    answer = runpod_wait(base, job_id, api_key, deadline, cancel);
  } catch (const Cancelled&) {
    // Stopped here, the job would go on running (and billing) on the endpoint for nobody.
    cancel_runpod_job(api_key, endpoint_id, job_id);
    throw;
  }

  runpod_report(on_progress, "downloading", "Downloading from RunPod...");
  static const nlohmann::json kNoOutput;
  // A completed answer without "output" goes on as null, which yields no images and ends in the
  // error that quotes "null".
  const auto output = answer.find("output");
  return runpod_outputs(output == answer.end() ? kNoOutput : *output, cancel);
}

}  // namespace zorv::comfy
