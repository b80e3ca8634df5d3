// The fal queue engine: submit, poll the job's status, fetch the result, download the outputs.
#include "imagegen/cloud_engines.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "comfy/download.hpp"
#include "comfy/endpoints.hpp"
#include "core/clock.hpp"
#include "core/test_override.hpp"
#include "core/text.hpp"
#include "imagegen/engines.hpp"
#include "imagegen/internal/cloud_http.hpp"
#include "imagegen/render_opts.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "workspace/image_read.hpp"

namespace zorv::imagegen {

namespace {

using internal::stream_failure;

// The deadline is tested only at the top of the poll loop, so a round that begins at 279 s still
// waits 1.5 s and sends its request, and can end past 280 s.
constexpr std::chrono::milliseconds kFalPollInterval{1500};
constexpr std::chrono::seconds kFalQueueDeadline{280};

// Constant-initialised, so it can be used from other static initialisers without depending on
// their order.
constinit TestOverride<std::string> g_fal_base;

// Missing, non-text and non-object all read as an empty string. A status reply without a text
// "status" therefore matches no end state and the polling goes on.
std::string fal_string(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer refers into `j` and is good only while that value lives unchanged. Unlike fal_string
// it tells an absent text (null) from an empty one.
const std::string* fal_text(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// `rest` brings its own leading space: " returned no output" becomes "fal returned no output".
// Callers rely on [[noreturn]] when they dereference a value right after the check that calls
// this.
[[noreturn]] void fal_fail(std::string_view rest) {
  throw stream_failure(fmt::format("{}{}", kFalName, rest));
}

// Submit, poll and fetch all go through here, so each of them carries the key and each address
// must have been checked before.
http::Request fal_keyed(std::string method, std::string url, std::string_view key) {
  http::Request req{.method = std::move(method), .url = std::move(url)};
  req.headers.push_back({"Authorization", fmt::format("Key {}", key), true});
  return req;
}

// The status and result links carry the key: only to the submit's own https origin.
std::string fal_same_origin(const std::string& link, const url::Url& submit) {
  // Scheme, host and port must equal the submit's, while the path may differ. The parser's own
  // spelling is returned, so the address requested is the one that was compared.
  const auto parsed = url::parse(link);
  if (!parsed || parsed->scheme() != "https" || parsed->origin() != submit.origin())
    fal_fail(" queue named a link outside its own https origin");
  return std::string(parsed->href());
}

// A 4xx on a status or result request ends the job (a revoked key, a job that is gone), whatever
// its body; otherwise the body is read as JSON.
nlohmann::json fal_queue_reply(const internal::Answer& answer) {
  if (answer.status >= 400 && answer.status < 500) {
    // Parsed without failing, so an empty or HTML body still reports its status: a 401 with no
    // body reads "fal (401): request failed".
    const nlohmann::json reply = json::parse_outside_or_discarded(answer.body);
    fal_fail(fmt::format(" ({}): {}", answer.status, internal::provider_text(fal_error_detail(reply))));
  }
  return internal::reply_json(answer.body);
}

}  // namespace

std::string fal_queue_base() {
  return g_fal_base.value_or(std::string(kFalQueueBase));
}

std::optional<std::string> set_fal_queue_base_for_testing(std::optional<std::string> base) {
  return g_fal_base.replace(std::move(base));
}

// Builds the submit body. An unreadable reference throws from here, which is before fal_render has
// sent anything.
nlohmann::json fal_request_payload(std::string_view prompt, const comfy::RenderOpts& opts,
                                   RefPaths refs) {
  const auto [w, h] = opts_wh(opts);
  nlohmann::json body = nlohmann::json::object();
  body["prompt"] = std::string(prompt);
  body["num_images"] = internal::batch_size(opts);
  // Only the orientation survives, not the exact size: 1024 by 768 and 1920 by 1080 both ask for
  // "landscape_16_9", and equal sides ask for "square_hd".
  body["image_size"] = w > h ? "landscape_16_9" : w < h ? "portrait_16_9" : "square_hd";
  if (!refs.empty()) {
    nlohmann::json urls = nlohmann::json::array();
    for (const auto& path : refs) {
      // References travel inside the JSON as text, so the request depends on no upload step; the
      // key "image_urls" is left out when there are none.
      auto data_url = workspace::read_image_base64(text::from_utf8_lossy(path.native()));
      if (!data_url) throw std::move(data_url.error());
      urls.push_back(std::move(*data_url));
    }
    body["image_urls"] = std::move(urls);
  }
  return body;
}

// Pairs of link and extension, images in reply order and then the video. An entry without a text
// "url" is skipped, so positions count the links kept, not the entries received.
std::vector<std::pair<std::string, std::string>> fal_output_urls(const nlohmann::json& result) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!result.is_object()) return out;
  if (const auto it = result.find("images"); it != result.end() && it->is_array()) {
    for (const auto& image : *it) {
      const std::string* link = fal_text(image, "url");
      if (!link) continue;
      const std::string* type = fal_text(image, "content_type");
      // A missing or unfamiliar type counts as png. This is a provisional guess: the download step
      // only asks whether it is "mp4" and names the file from its bytes.
      const char* ext = !type ? "png" : *type == "image/jpeg" ? "jpg" : *type == "image/webp" ? "webp" : "png";
      out.emplace_back(*link, ext);
    }
  }
  if (const auto video = result.find("video"); video != result.end())
    if (const std::string* link = fal_text(*video, "url")) out.emplace_back(*link, "mp4");
  return out;
}

// Looks at "detail" as text, then at the first "msg" of a "detail" list, then at "message". For
// {"detail":[{"msg":"bad size"}]} it gives "bad size"; an empty list gives the general text
// without trying "message". The result is the provider's raw wording, so callers pass it through
// provider_text before quoting it.
std::string fal_error_detail(const nlohmann::json& reply) {
  if (reply.is_object()) {
    if (const auto it = reply.find("detail"); it != reply.end()) {
      if (it->is_string()) return it->get<std::string>();
      if (it->is_array()) {
        if (it->empty()) return "request failed";
        const std::string* msg = fal_text(it->front(), "msg");
        return msg ? *msg : "request failed";
      }
    }
    if (const std::string* message = fal_text(reply, "message")) return *message;
  }
  return "request failed";
}

std::vector<comfy::RenderOutput> fal_download_outputs(const http::Client& /*client*/,
                                                      const nlohmann::json& result,
                                                      const CancelToken& cancel) {
  const auto links = fal_output_urls(result);
  // No links is an error, so a caller never receives an empty list of outputs.
  if (links.empty()) fal_fail(" returned no output");
  // Held in a local because `policy` may refer to what `download_policy` holds, which has to
  // outlive the loop below.
  const comfy::Endpoints e = comfy::endpoints();
  const web::AddressPolicy& policy =
      e.download_policy ? *e.download_policy : web::public_address_policy();
  std::vector<comfy::RenderOutput> outputs;
  outputs.reserve(links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    const bool video = links[i].second == "mp4";
    comfy::RenderOutput out;
    try {
      // Under the engine's own time limit: a fal output (a video above all) may take minutes.
      out = comfy::download_output(links[i].first, fmt::format("fal_{}", i), video, cancel, policy,
                                   comfy::kMaxJobImageBytes, internal::kCloudRequestTimeout);
    } catch (const AppError& error) {
      // A Stream error gives its bare text, so the engine's prefix is not stacked on another one.
      // One failed download fails the render and drops the outputs already fetched.
      const auto* stream = error.get<app_error::Stream>();
      fal_fail(fmt::format(" download failed: {}", stream ? stream->text : error.message()));
    }
    // Named by what the bytes are, not by what the result claimed.
    out.filename = fmt::format("fal_{}.{}", i, *comfy::output_extension(out.bytes, video));
    outputs.push_back(std::move(out));
  }
  return outputs;
}

// Submits the job, polls its status link until it completes, then fetches the result link and
// downloads what it lists. Every failure leaves as an exception; the return value always holds at
// least one output.
std::vector<comfy::RenderOutput> fal_render(std::string_view key, std::string_view model,
                                            std::string_view prompt, const comfy::RenderOpts& opts,
                                            RefPaths refs, const comfy::ProgressCallback& on_progress,
                                            const CancelToken& cancel) {
  const std::string submit_url = fal_queue_base() + "/" + std::string(model);
  // Must come before the first keyed request, since the base address can be replaced and the key
  // goes wherever it points.
  internal::require_keyed_destination(submit_url, kFalName);
  const auto submit_origin = url::parse(submit_url);
  if (!submit_origin) fal_fail(" request failed: the queue address is not valid");
  const http::Client client = internal::cloud_client();
  internal::report(on_progress, cancel, "queued", fmt::format("Submitting to {}...", kFalName));

  http::Request submit = fal_keyed("POST", submit_url, key);
  submit.headers.push_back({"Content-Type", "application/json"});
  submit.body = json::dump_compact(fal_request_payload(prompt, opts, refs));
  auto sent = internal::send_capped(client, std::move(submit), internal::kMaxQueueReplyBytes, cancel);
  // Only a failure before any reply gets the engine's "request failed" wording; one while reading
  // the body passes its text on unchanged.
  if (!sent && sent.error().before_reply) fal_fail(" request failed: " + sent.error().text);
  if (!sent) throw stream_failure(sent.error().text);
  const nlohmann::json submitted = internal::reply_json(sent->body);
  if (sent->status >= 400)
    fal_fail(fmt::format(" ({}): {}", sent->status, internal::provider_text(fal_error_detail(submitted))));

  const std::string* status_link = fal_text(submitted, "status_url");
  const std::string* response_link = fal_text(submitted, "response_url");
  // Without both links there is nothing to poll, so the submit's own reply is taken as the
  // finished result.
  if (!status_link || !response_link) return fal_download_outputs(client, submitted, cancel);
  const std::string status_url = fal_same_origin(*status_link, *submit_origin);
  const std::string response_url = fal_same_origin(*response_link, *submit_origin);

  // Counted from the accepted submit, on the monotonic clock, so changes to the system time
  // neither shorten nor stretch it.
  const MonoTime deadline = clock().now_mono() + kFalQueueDeadline;
  for (;;) {
    // Rounds skipped by a 5xx come back through this test, which keeps a queue that stays broken
    // from being polled forever.
    if (clock().now_mono() > deadline) fal_fail(" render timed out in queue");
    // The pause is also the cancellation point: a cancel ends the wait with its reason instead of
    // being noticed a full interval later. It precedes the first poll too.
    if (const CancelReason r = cancel.wait_for(kFalPollInterval); r != CancelReason::None)
      throw Cancelled(r);
    internal::report(on_progress, cancel, "generating", fmt::format("Rendering on {}...", kFalName));
    auto polled = internal::send_capped(client, fal_keyed("GET", status_url, key),
                                        internal::kMaxQueueReplyBytes, cancel);
    if (!polled && polled.error().before_reply) fal_fail(" status failed: " + polled.error().text);
    if (!polled) throw stream_failure(polled.error().text);
    // A 5xx is the queue's passing trouble: the job may still finish.
    if (polled->status >= 500) continue;
    const nlohmann::json status = fal_queue_reply(*polled);
    const std::string state = fal_string(status, "status");
    // Success needs this exact word, while failure and cancellation are found as parts of a word,
    // as in "FAILED". Any other state, unknown ones included, means keep waiting until the
    // deadline.
    if (state == "COMPLETED") break;
    if (state.find("FAIL") != std::string::npos)
      fal_fail(" render failed: " + internal::provider_text(fal_error_detail(status)));
    if (state.find("CANCEL") != std::string::npos)
      fal_fail(" render failed: " + internal::provider_text(fal_error_detail(status)));
  }

  internal::report(on_progress, cancel, "downloading", "Downloading result...");
  auto fetched = internal::send_capped(client, fal_keyed("GET", response_url, key),
                                       internal::kMaxQueueReplyBytes, cancel);
  if (!fetched && fetched.error().before_reply) fal_fail(" result failed: " + fetched.error().text);
  if (!fetched) throw stream_failure(fetched.error().text);
  // A 4xx here ends the render as it does while polling, even though the job itself has completed.
  const nlohmann::json result = fal_queue_reply(*fetched);
  return fal_download_outputs(client, result, cancel);
}

}  // namespace zorv::imagegen
