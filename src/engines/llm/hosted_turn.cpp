/*
 * Runs one chat request against the hosted server and retries when the server turns down a
 * feature. hosted_chat_turn settles the session, address and organisation once, then loops: it
 * builds the body from the features still on, sends it through send_bounded and sorts the answer
 * by status. A refusal of a droppable feature switches it off and goes round again; a success goes
 * to the stream or JSON decoder, and other answers become errors. send_bounded makes the network
 * call on a second thread, so that the calling thread can keep watching the stop flag and the time
 * limits.
 */
#include "llm/hosted_turn.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "llm/client.hpp"
#include "llm/hosted.hpp"
#include "llm/hosted_body.hpp"
#include "llm/hosted_reply.hpp"
#include "llm/provider.hpp"
#include "net/percent_encode.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::llm {

namespace {

using Json = nlohmann::json;

bool is_success(int status) { return status >= 200 && status <= 299; }

// The effort level of the settings for `model`, none when they cannot be read.
std::optional<std::string> effort_for(std::string_view model) {
  auto settings = workspace::get_settings();
  // A model without reasoning support gets none too, so the field is left out of its request.
  if (!settings || !model_supports_reasoning(model)) return std::nullopt;
  return normalize_effort(settings->reasoning_effort);
}

// A null flag counts as not set. Relaxed order is enough because only the flag's own value
// matters, not data written before it.
bool stop_set(const StopFlag& stop) { return stop && stop->load(std::memory_order_relaxed); }

// Sends and waits for the reply head in ticks, each counted as 500 ms towards 45 s; the caller's
// stop flag and time limit are looked at every tick, as on the direct path. Answers none when
// the stop flag ended the wait. `source` owns the transfer's cancellation and must outlive the
// response.
std::expected<std::optional<http::Response>, AppError> send_bounded(const LlmClient& client,
                                                                    http::Request request,
                                                                    const CancelToken& caller,
                                                                    const StopFlag& stop,
                                                                    CancelSource& source) {
  source = CancelSource(caller);
  const CancelToken token = source.token();
  // The task refers to the local `token`, so it must end before this function does. `pending` is
  // declared after `token`, and the destructor of a std::async future waits, so this holds even
  // when an exception leaves the function early.
  auto pending = std::async(std::launch::async, [&client, &token, request = std::move(request)]() mutable {
    return client.http_client().send(std::move(request), token);
  });
  const std::chrono::milliseconds tick = head_wait_tick();
  std::uint64_t waited_ms = 0;
  bool no_head = false;
  bool stopped = false;
  bool timed_out = false;
  while (pending.wait_for(tick) != std::future_status::ready) {
    // Counts ticks, not measured time: whatever length head_wait_tick gives, the 45 s are used up
    // after 90 ticks of 500 ms.
    waited_ms += static_cast<std::uint64_t>(kStreamTick.count());
    // The stop flag is tested first, so it wins over a limit reached in the same tick.
    if (stop_set(stop)) stopped = true;
    else if (waited_ms >= kIdleTimeoutSecs * 1000) no_head = true;
    else if (caller.reason() == CancelReason::TimedOut) timed_out = true;
    if (stopped || no_head || timed_out) {
      source.cancel();
      break;
    }
  }
  // Cancelling only asks the transfer to end; get() waits until it has. The three flags are then
  // checked before the response, so a head that arrived during the cancel is dropped and the
  // reason for giving up decides the answer.
  auto response = pending.get();
  if (stopped) return std::optional<http::Response>();
  if (no_head) return std::unexpected(AppError::network(std::string(kHostedNoReplyHead)));
  if (timed_out) return std::unexpected(AppError::network(std::string(kRequestTimeout)));
  if (!response) return std::unexpected(http::to_app_error(response.error()));
  return std::optional<http::Response>(std::move(*response));
}

std::string read_refusal(http::Response& response) {
  return response.read_head(kHostedMaxRefusalBytes);
}

}  // namespace

bool hosted_is_event_stream(const http::Headers& headers) {
  const std::optional<std::string_view> type = http::find_header(headers, "Content-Type");
  if (!type) return false;
  if (!std::all_of(type->begin(), type->end(),
                   [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); }))
    return false;
  // A substring search, so parameters after the type do not matter: "Text/Event-Stream;
  // charset=utf-8" counts.
  return text::to_ascii_lowercase(*type).find("text/event-stream") != std::string::npos;
}

bool hosted_unknown_field(int status, std::string_view body, std::string_view field) {
  if (status != 422) return false;
  std::string quoted(body);
  // Both unknown field 'tools' and unknown field "tools" become the backtick form. The closing
  // backtick keeps a longer name such as tools_extra from matching tools.
  std::replace_if(quoted.begin(), quoted.end(), [](char c) { return c == '\'' || c == '"'; }, '`');
  return quoted.find("unknown field `" + std::string(field) + "`") != std::string::npos;
}

std::string hosted_client_error_body(int status, std::string_view body) {
  // Tested before the general 422 text, so a body that holds both phrases gets the message about
  // tools.
  if (hosted_unknown_field(status, body, "tools")) return std::string(kHostedNoAgentTools);
  if (status == 422 && body.find("Failed to deserialize") != std::string_view::npos)
    return std::string(kHostedIncompatibleApi);
  return text::outside_error_text(body, text::Limit{.max = 280, .bytes = false, .ellipsis = false});
}

std::expected<StreamResult, AppError> hosted_chat_turn(const LlmClient& client,
                                                       const HostedTurnRequest& request) {
  // Taken before the first attempt, so the reported durations include the attempts that were
  // refused.
  const MonoTime started = clock().now_mono();
  const std::optional<HostedSession> session = hosted_session();
  if (!session) return std::unexpected(AppError::config(std::string(kHostedNeedsSession)));

  std::string base;
  std::string org;
  // A captured route supplies the address and organisation, so a workspace switched in the
  // meantime does not redirect this turn. The bearer token still comes from the current session,
  // which is why a session is needed either way.
  if (request.route_guard) {
    const auto* hosted = std::get_if<CapturedChatRoute::Hosted>(&request.route_guard->route.route);
    if (!hosted) return std::unexpected(AppError::config(std::string(kCannotChangeTransport)));
    base = hosted->base_url;
    org = hosted->org_id;
  } else {
    base = session->base_url;
    org = workspace::active_org_in(fsutil::data_root()).value_or("");
  }
  if (org.empty()) return std::unexpected(AppError::config(std::string(kHostedNeedsWorkspace)));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The organisation stays one path segment whatever its id holds.
  const std::string url =
      base + "/workspaces/" + url::percent_encode_component(org) + "/chat/completions";

  bool stream = true;
  // A copy, because a refusal may empty the list while the request itself is const.
  std::vector<ToolDef> tools = request.tools;
  std::optional<std::string> effort = effort_for(request.model);
  const auto log = log::logger("zorv_lib::llm");
  CancelSource transfer;  // outlives each attempt's response

  // Each retry drops one feature for the rest of the turn: at most four requests.
  for (;;) {
    Json body = build_hosted_chat_body(request.model, request.system, request.messages,
                                       request.temperature, tools, stream);
    if (effort) body["reasoning_effort"] = *effort;
    // Runs again for each attempt, just before sending, so a route that fails the check between
    // two retries ends the turn without another request.
    if (request.route_guard) {
      if (auto ok = request.route_guard->check(); !ok) return std::unexpected(std::move(ok.error()));
    }
    http::Request post;
    post.method = "POST";
    post.url = url;
    post.headers.push_back({"Content-Type", "application/json"});
    post.headers.push_back({"Authorization", "Bearer " + session->token, /*sensitive=*/true});
    post.body = body.dump();
    auto sent = send_bounded(client, std::move(post), request.token, request.cancel, transfer);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (!*sent) {
      // Stopped before the reply came: nothing has arrived, which is what a stop returns.
      StreamResult nothing;
      nothing.model = std::string(request.model);
      nothing.duration_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock().now_mono() - started).count());
      return nothing;
    }
    std::optional<http::Response>& response = *sent;
    const int status = response->status();
    std::optional<std::string> job_id = reported_hosted_job_id(response->headers());

    // A 400 to a streamed request is taken as a refusal of streaming, without reading its body.
    // Once `stream` is false, a further 400 falls through to the error at the end.
    if (status == 400 && stream) {
      log->info("hosted chat server 400 on stream:true; retrying once with stream:false");
      stream = false;
      continue;
    }
    std::optional<std::string> refused;
    if (status == 422) {
      // Kept for the error path at the end, which reads the body itself only when this was not
      // done.
      refused = read_refusal(*response);
      if (effort && hosted_unknown_field(status, *refused, "reasoning_effort")) {
        effort.reset();
        continue;
      }
      if (!tools.empty() && hosted_unknown_field(status, *refused, "tools")) {
        // With a nonblank request key the refusal of tools is returned as an error; only a blank
        // key goes on without them. Once `tools` is empty this branch cannot be taken again.
        if (!text::trim(request.key).empty())
          return std::unexpected(AppError::client(422, hosted_client_error_body(status, *refused)));
        log->warn("hosted chat 422 on unknown field tools; retrying without tools");
        tools.clear();
        continue;
      }
    }
    // A server may answer stream:true with plain JSON; such a reply fails the type test and is
    // decoded as a whole below.
    if (stream && is_success(status) && hosted_is_event_stream(response->headers()))
      return hosted_stream_result(std::move(*response), request.model, request.tools,
                                  request.on_chunk, started, request.token, request.cancel,
                                  request.event_counter);
    if (is_success(status)) {
      auto text = response->read_all(kHostedMaxReplyBytes);
      // Cancellation and an oversized reply keep their own errors. Another read failure goes on as
      // an empty body, and hosted_json_result decides the outcome.
      if (!text && text.error().kind == http::HttpErrorKind::Cancelled)
        return std::unexpected(http::to_app_error(text.error()));
      if (!text && text.error().kind == http::HttpErrorKind::TooLarge)
        return std::unexpected(AppError(app_error::Stream{std::string(kHostedReplyTooLarge)}));
      return hosted_json_result(text ? *text : std::string(), request.model, started,
                                std::move(job_id), request.on_chunk);
    }
    const std::string text = refused ? std::move(*refused) : read_refusal(*response);
    return std::unexpected(LlmClient::classify_http_error(static_cast<std::uint16_t>(status),
                                                          hosted_client_error_body(status, text)));
  }
}

}  // namespace zorv::llm
