/*
 * Runs a workflow on a ComfyUI server: submit_and_collect posts it, poll_history asks until the
 * job's history lists images, and download_image fetches them one by one. The preview stream is
 * opened with the client id that was sent with the job; it only enriches progress reports, while
 * the history decides when the job is done. A stop during previewing and polling goes through
 * cancel_job before it travels on. Images are returned together at the end, so a failed download
 * returns none.
 */
#include "comfy/local_job.hpp"

#include <nlohmann/json.hpp>

#include "comfy/internal/http_answer.hpp"
#include "comfy/local_server.hpp"
#include "comfy/preview_stream.hpp"
#include "comfy/server.hpp"
#include "comfy/workflow.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::comfy {

namespace {

constexpr std::size_t kQuoteChars = 300;
constexpr std::size_t kMaxFileNameBytes = 255;

AppError stream_error(std::string text) { return AppError(app_error::Stream{std::move(text)}); }

void wait_or_throw(const CancelToken& cancel, std::chrono::nanoseconds d) {
  if (const CancelReason r = cancel.wait_for(d); r != CancelReason::None) throw Cancelled(r);
}

// Unreserved bytes as they are, the rest %XX; in a query (form encoding) a space is "+".
std::string form_encode(std::string_view s, bool query = true) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: as a signed char, a byte above 0x7F would be negative and c >> 4
  // would index before kHex.
  for (const unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && query) {
      out += '+';
    } else {
      out += '%';
      // High half first, then the low one: "&" is 0x26 and gives "%26".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A member of another type counts as missing, and so does every member of an entry that is not an
// object, so odd server answers yield the fallback instead of a JSON exception.
std::string text_member(const nlohmann::json& entry, const char* key, std::string fallback) {
  if (entry.is_object())
    if (auto it = entry.find(key); it != entry.end() && it->is_string())
      return it->get<std::string>();
  return fallback;
}

// A server's file name is kept only when it is one harmless path segment.
std::string output_name(const std::string& name, std::size_t index) {
  if (!name.empty() && name.size() <= kMaxFileNameBytes && fsutil::safe_segment(name))
    return name;
  // The index keeps replacement names apart within a job: entry 2 becomes "render_2.png".
  return "render_" + std::to_string(index) + ".png";
}

// Whether one of the queue's entries ([number, prompt id, ...]) is the job's.
bool queue_holds(const nlohmann::json& queue, const char* list, std::string_view prompt_id) {
  const auto it = queue.find(list);
  if (it == queue.end() || !it->is_array()) return false;
  // The size is tested before entry[1] is read, so a short entry is passed over rather than read
  // past its end.
  for (const auto& entry : *it)
    if (entry.is_array() && entry.size() > 1 && entry[1].is_string() &&
        entry[1].get_ref<const std::string&>() == prompt_id)
      return true;
  return false;
}

RenderProgress report(std::string phase, std::string message, const PreviewUpdate& latest) {
  RenderProgress p = RenderProgress::make(std::move(phase), std::move(message), latest.fraction);
  p.preview = latest.preview;
  return p;
}

}  // namespace

RenderOutput download_image(std::string_view base, const nlohmann::json& entry, std::size_t index,
                            std::size_t budget, const CancelToken& cancel) {
  // The server has to get back the name exactly as it gave it, so the raw name goes into the URL.
  // Only the stored output takes the filtered one from output_name.
  const std::string filename = text_member(entry, "filename", "");
  const std::string url = std::string(base) + std::string(server::kViewPath) +
                          "?filename=" + form_encode(filename) + "&subfolder=" +
                          form_encode(text_member(entry, "subfolder", "")) + "&type=" +
                          form_encode(text_member(entry, "type", "output"));
  auto resp = internal::make_client().send({.url = url}, cancel);
  if (!resp) {
    internal::rethrow_cancel(resp.error(), cancel);
    throw stream_error(std::move(resp.error().text));
  }
  // For messages only. Bytes that are not UTF-8 are replaced before the cut, so truncate gets
  // valid text.
  const std::string shown = truncate(text::from_utf8_lossy(filename), 80);
  if (resp->status() < 200 || resp->status() > 299)
    throw stream_error("image download failed: HTTP " + std::to_string(resp->status()) + " for " +
                       text::debug_quote(shown));
  // The smaller limit applies and also picks the message below: with 240 MiB already gathered the
  // budget is 16 MiB, and a larger body is reported against the job's 256 MiB, not the image's 64.
  const std::size_t cap = std::min(kMaxImageBytes, budget);
  RenderOutput out{output_name(filename, index), {}};
  if (auto read = resp->read_all_into(out.bytes, cap); !read) {
    // Comes before the size and text cases, so a stop in the middle of a body is thrown as
    // Cancelled and not as a failed download.
    internal::rethrow_cancel(read.error(), cancel);
    if (read.error().kind == http::HttpErrorKind::TooLarge)
      throw stream_error(std::string(cap == kMaxImageBytes ? "image larger than 64 MiB: "
                                                           : "job images larger than 256 MiB: ") +
                         text::debug_quote(shown));
    throw stream_error(std::move(read.error().text));
  }
  // The received bytes decide, not the file name; false rules out video.
  if (!output_extension(out.bytes, false))
    throw stream_error("image download failed: not an image: " + text::debug_quote(shown));
  return out;
}

void cancel_job(std::string_view base, std::string_view prompt_id) noexcept {
  try {
    // One budget covers the whole exchange, at most three requests: the queue listing, the
    // interrupt and the delete. Each gets as its timeout what is left when it is sent.
    const JobCancelBudget budget;
    const auto send = [&](http::Request req) {
      http::ClientOptions options;
      options.total_timeout = budget.left();
      // The caller's token has already fired when submit_and_collect calls this, so these requests
      // run under one that does not stop them.
      auto answer = http::Client(std::move(options)).fetch(std::move(req), CancelToken::never(),
                                                           kMaxJsonAnswerBytes);
      if (!answer) throw stream_error(std::move(answer.error().text));
      return std::move(*answer);
    };
    // A server that others share runs their jobs too: interrupt only when this job is the one
    // running, and delete it from the queue only while it waits there.
    bool running = true;
    // Both flags also stay true when the listing has a status outside 2xx or is not a JSON object,
    // so an unreadable queue leads to both requests.
    bool waiting = true;
    try {
      const http::FullResponse listed = send({.url = std::string(base) + std::string(server::kQueuePath)});
      const nlohmann::json queue = json::parse_outside_or_discarded(listed.body);
      if (listed.status >= 200 && listed.status <= 299 && queue.is_object()) {
        // A job found in neither list has already left the queue; both flags turn false and
        // nothing more is sent.
        running = queue_holds(queue, "queue_running", prompt_id);
        waiting = queue_holds(queue, "queue_pending", prompt_id);
      }
    } catch (const AppError&) {
      // Not knowing where the job stands, ask for both.
    }
    const auto post = [&](std::string_view path, const nlohmann::json& body) {
      const http::FullResponse answer = send({.method = "POST",
                                              .url = std::string(base) + std::string(path),
                                              .headers = {{"Content-Type", "application/json"}},
                                              .body = body.dump()});
      // Thrown so that a refusal by the server ends in the warning below, like a failed
      // connection.
      if (answer.status < 200 || answer.status > 299)
        throw stream_error(std::string(path) + " answered HTTP " + std::to_string(answer.status));
    };
    if (running) post(server::kInterruptPath, {{"prompt_id", prompt_id}});
    if (waiting) post(server::kQueuePath, {{"delete", nlohmann::json::array({prompt_id})}});
  } catch (const std::exception& e) {
    log::logger("zorv_lib")->warn("ComfyUI job {} was stopped here but may still run on the server: {}",
                                  truncate(text::from_utf8_lossy(prompt_id), 80), e.what());
  }
}

// Returns only with at least one image entry; otherwise it leaves by an exception for the
// deadline, a stop or an error the server reports for the job.
std::vector<nlohmann::json> poll_history(std::string_view base, std::string_view prompt_id,
                                         PreviewStream& events,
                                         const ProgressCallback& on_progress,
                                         const CancelToken& cancel) {
  const MonoTime deadline = clock().now_mono() + kPollDeadline;
  const std::string url =
      std::string(base) + std::string(server::kHistoryPath) + form_encode(prompt_id, false);
  std::uint32_t ticks = 0;
  // Holds the last known preview and fraction. Updates bring only what is new, so without it a
  // report with a fresh fraction would lose the earlier picture.
  PreviewUpdate latest;
  for (;;) {
    if (clock().now_mono() > deadline) throw stream_error("Render timed out after 10 minutes.");
    wait_or_throw(cancel, kPollInterval);
    ++ticks;
    PreviewUpdate fresh = events.take();
    if (fresh.preview) latest.preview = std::move(fresh.preview);
    if (fresh.fraction) latest.fraction = fresh.fraction;
    if (fresh.any && on_progress)
      on_progress(report("generating", "Rendering... this can take a minute", latest));
    // Takes a tick as 1.5 s, so tick 10 reports 15s and tick 20 reports 30s. Time spent in the
    // requests themselves is not counted.
    if (ticks % 10 == 0 && on_progress)
      on_progress(report("generating",
                         "Still rendering... (" + std::to_string(ticks * 3 / 2) + "s)", latest));
    auto answer = internal::fetch_capped({.url = url}, cancel);
    // A failed request, an answer that is not JSON and a history without this job all mean "not
    // yet": the loop waits and asks again until the deadline. A stop is not swallowed here,
    // because fetch_capped throws it.
    if (!answer) continue;
    nlohmann::json history = json::parse_outside_or_discarded(answer->body);
    if (history.is_discarded() || !history.is_object()) continue;
    const auto job = history.find(std::string(prompt_id));
    if (job == history.end() || !job->is_object()) continue;
    if (auto st = job->find("status"); st != job->end() && st->is_object()) {
      // Comparing a JSON value of another type with "error" is simply false, so no type test is
      // needed.
      if (auto s = st->find("status_str"); s != st->end() && *s == "error") {
        const auto msgs = st->find("messages");
        const std::string text = msgs == st->end() ? "unknown error" : msgs->dump();
        throw stream_error("ComfyUI error: " + truncate(text, 400));
      }
    }
    const auto outputs = job->find("outputs");
    if (outputs == job->end() || !outputs->is_object()) continue;
    std::vector<nlohmann::json> entries;
    // Members come in ascending order of their names as text, so node "10" comes before node "9".
    // This order fixes the image order and the indexes used for replacement names.
    for (const auto& [node, output] : outputs->items()) {
      if (!output.is_object()) continue;
      if (auto images = output.find("images"); images != output.end() && images->is_array())
        for (const auto& e : *images) entries.push_back(e);
    }
    // Outputs without an image entry do not end the wait.
    if (!entries.empty()) return entries;
  }
}

std::vector<RenderOutput> submit_and_collect(std::string_view base, const nlohmann::json& workflow,
                                             const ProgressCallback& on_progress,
                                             const CancelToken& cancel) {
  if (on_progress) on_progress(RenderProgress::make("queued", "Submitting render..."));
  // Throws before anything is sent, so there is no job on the server to cancel yet.
  cancel.check();
  const std::string client_id = ids::uuid_v4();
  nlohmann::json body = nlohmann::json::object();
  body["client_id"] = client_id;
  body["prompt"] = workflow;
  auto answer = internal::send_json({.method = "POST",
                                     .url = std::string(base) + std::string(server::kPromptPath),
                                     .headers = {{"Content-Type", "application/json"}},
                                     .body = body.dump()},
                                    cancel);
  if (!answer) throw stream_error("Submit failed: " + truncate(answer.error(), kQuoteChars));
  // send_json accepts any HTTP status, so a rejection is recognised by the "error" member of the
  // body, whatever its value.
  if (answer->is_object())
    if (auto err = answer->find("error"); err != answer->end())
      throw stream_error("ComfyUI rejected the job: " + truncate(err->dump(), kQuoteChars));
  std::string prompt_id;
  if (answer->is_object())
    if (auto id = answer->find("prompt_id"); id != answer->end() && id->is_string())
      prompt_id = id->get<std::string>();
  // An empty id would poll every job's history.
  if (prompt_id.empty())
    throw stream_error("Unexpected ComfyUI response: " + truncate(answer->dump(), kQuoteChars));
  if (on_progress)
    on_progress(RenderProgress::make("generating", "Rendering... this can take a minute"));
  std::vector<nlohmann::json> entries;
  try {
    // The stream lives only inside this block: it is destroyed before the downloads start and, on
    // a stop, before the handler calls cancel_job.
    PreviewStream events = spawn_preview_stream(base, client_id);
    entries = poll_history(base, prompt_id, events, on_progress, cancel);
  } catch (const Cancelled&) {
    // Stopped here, the job would go on rendering on the server for nobody.
    cancel_job(base, prompt_id);
    throw;
  }
  if (on_progress) on_progress(RenderProgress::make("downloading", "Downloading images..."));
  std::vector<RenderOutput> images;
  std::size_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The budget shrinks by what was kept so far. download_image refuses a body beyond it, so
    // `total` stays within kMaxJobImageBytes and the subtraction cannot wrap.
    images.push_back(download_image(base, entries[i], i, kMaxJobImageBytes - total, cancel));
    total += images.back().bytes.size();
  }
  return images;
}

}  // namespace zorv::comfy
