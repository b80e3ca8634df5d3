/*
 * Turns an accepted chat reply into a StreamResult, whichever form the server sent. The streamed
 * form hands the body to read_event_stream and then adjusts its result, while the JSON form parses
 * the whole body, checks that it holds text or tool calls and fills the result field by field. The
 * JSON readers look members up through pointers that become null at the first missing step, so a
 * reply of an unexpected shape reads as empty instead of throwing. No state is kept between calls.
 */
#include "llm/hosted_reply.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"
#include "llm/sse.hpp"

namespace zorv::llm {

namespace {

using Json = nlohmann::json;

// A clock difference of zero or less gives 0, because a negative count cast to an unsigned type
// would become a huge duration.
std::uint64_t ms_since(MonoTime from) {
  const auto d = clock().now_mono() - from;
  return d.count() <= 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

// The hyphens at 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12.
// Upper-case hex is refused, and the version digit is not looked at.
bool canonical_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Accepts null and non-objects, so lookups can be nested without checks between them. The pointer
// refers into the parsed document and is valid only while that lives unchanged.
const Json* member(const Json* j, std::string_view key) {
  if (!j || !j->is_object()) return nullptr;
  const auto it = j->find(key);
  return it == j->end() ? nullptr : &*it;
}

const Json* first_choice_message(const Json& reply) {
  const Json* choices = member(&reply, "choices");
  // Indexing a const array out of range is undefined in nlohmann::json, so the empty check must
  // come before [0].
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  return member(&(*choices)[0], "message");
}

}  // namespace

std::optional<std::string> reported_hosted_job_id(const http::Headers& headers) {
  const http::Header* found = nullptr;
  for (const http::Header& h : headers) {
    if (text::to_ascii_lowercase(h.name) != kHostedJobIdHeader) continue;
    if (found) return std::nullopt;  // a second copy: neither counts
    found = &h;
  }
  if (!found) return std::nullopt;
  const std::string_view v = found->value;
  // The length is checked before substr, which throws when its start lies past the end. 41 is the
  // 5 characters of "chat:" plus the 36 of the UUID.
  if (!visible_ascii(v) || v.size() != 41 || !v.starts_with("chat:") || !canonical_uuid(v.substr(5)))
    return std::nullopt;
  return std::string(v);
}

std::vector<ToolCall> parse_hosted_tool_calls(const Json& reply) {
  std::vector<ToolCall> calls;
  const Json* list = member(first_choice_message(reply), "tool_calls");
  if (!list || !list->is_array()) return calls;
  for (const Json& entry : *list) {
    // An entry that is not an object still adds a call, so the result has one call per list entry.
    ToolCall call;
    if (const Json* id = member(&entry, "id"); id && id->is_string()) call.id = id->get<std::string>();
    const Json* function = member(&entry, "function");
    if (const Json* name = member(function, "name"); name && name->is_string())
      call.name = name->get<std::string>();
    const Json* args = member(function, "arguments");
    const std::string_view text =
        args && args->is_string() ? std::string_view(args->get_ref<const std::string&>()) : "";
    // Arguments over the limit are not parsed: only their size is recorded, and `arguments` keeps
    // its default value. A text of exactly kMaxToolArgumentBytes is still parsed.
    if (text.size() > kMaxToolArgumentBytes) call.omitted_bytes = text.size();
    else call.arguments = types::FreeJson(parse_tool_args(text));
    calls.push_back(std::move(call));
  }
  return calls;
}

std::expected<StreamResult, AppError> hosted_stream_result(ChunkSource& source,
                                                           std::optional<std::string> job_id,
                                                           std::string_view model,
                                                           const std::vector<ToolDef>& tools,
                                                           const OnChunk& on_chunk,
                                                           MonoTime started,
                                                           const CancelToken& token,
                                                           const StopFlag& stop,
                                                           const EventCounter& events) {
  StreamOptions options;
  options.on_chunk = on_chunk;
  options.token = token;
  options.cancel = stop;
  options.event_counter = events;
  auto result = read_event_stream(source, Provider::OpenAI, model, tools, options, started);
  if (!result) return result;
  result->hosted_job_id = std::move(job_id);
  result->thinking_blocks.clear();
  return result;
}

std::expected<StreamResult, AppError> hosted_stream_result(http::Response response,
                                                           std::string_view model,
                                                           const std::vector<ToolDef>& tools,
                                                           const OnChunk& on_chunk,
                                                           MonoTime started,
                                                           const CancelToken& token,
                                                           const StopFlag& stop,
                                                           const EventCounter& events) {
  // The id must be read first, since the next statement moves the response, headers included, into
  // the source.
  std::optional<std::string> job_id = reported_hosted_job_id(response.headers());
  ResponseChunkSource source(std::move(response));
  return hosted_stream_result(source, std::move(job_id), model, tools, on_chunk, started, token,
                              stop, events);
}

std::expected<StreamResult, AppError> hosted_json_result(std::string_view body,
                                                         std::string_view model, MonoTime started,
                                                         std::optional<std::string> job_id,
                                                         const OnChunk& on_chunk) {
  std::expected<Json, json::JsonError> parsed = json::parse_outside(body);
  if (!parsed) return std::unexpected(AppError::json(parsed.error().message()));
  const Json& reply = *parsed;

  std::string content;
  if (const Json* c = member(first_choice_message(reply), "content"); c && c->is_string())
    content = replace_long_dashes(c->get<std::string>());
  std::vector<ToolCall> calls = parse_hosted_tool_calls(reply);
  // Blank text is an error only when there are no tool calls either. A reply with just calls is
  // accepted, and its content may be null or missing.
  if (text::trim(content).empty() && calls.empty())
    return std::unexpected(AppError(app_error::EmptyResponse{}));
  const std::string model_id(model);
  if (!content.empty() && on_chunk) on_chunk(StreamChunk{"content", content, model_id});

  // The usage members as an event's are read: non-negative integers only, else 0.
  const SseDelta usage = parse_sse_payload(Provider::OpenAI, reply);
  Json citations;
  accumulate_citations(citations, reply);

  StreamResult r;
  r.duration_ms = ms_since(started);
  r.response_model = reported_response_model(false, reply);
  // The body is already complete here, so there is no separate first byte to time: both durations
  // run from `started` to this point.
  r.first_byte_ms = ms_since(started);
  r.content = std::move(content);
  r.model = model_id;
  r.tool_calls = std::move(calls);
  r.hosted_job_id = std::move(job_id);
  r.citations = types::FreeJson(std::move(citations));
  r.input_tokens = usage.input_tokens.value_or(0);
  r.output_tokens = usage.output_tokens.value_or(0);
  return r;
}

}  // namespace zorv::llm
