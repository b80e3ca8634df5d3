#pragma once
// The pieces that turn a streamed completion's event-stream body into a reply, free of HTTP
// and of time: the line decoder, the reading of one event (text, reasoning, token counts), the
// citation, tool-call and reasoning-block accumulators, the repair of tool-argument text, and
// the three readers of single events that the direct and the hosted stream share.
//
// Events come in the Anthropic Messages shape (provider Anthropic) or the OpenAI
// chat-completions shape (the nine others). Missing or unexpected fields are never errors;
// only the tool-call accumulator turns inconsistent fragments into a failure, at finish.
// One decoder and one of each accumulator serve one stream; not shared between threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "llm/payload.hpp"
#include "llm/provider.hpp"
#include "types/free_json.hpp"

namespace zorv::llm {

inline constexpr std::string_view kToolCallsMixedUp =
    "The response mixed up action details. Please try again.";
inline constexpr std::string_view kToolCallsUnfinished =
    "The response ended before its actions were ready. Please try again.";

// The longest argument text of one tool call that is read as JSON; a longer one is never parsed
// and its call is answered with an error instead of running.
inline constexpr std::size_t kMaxToolArgumentBytes = std::size_t{1} << 20;

// One tool call the model made.
struct ToolCall {
  std::string id;
  std::string name;
  types::FreeJson arguments;
  // Set when the model's argument text was longer than kMaxToolArgumentBytes: its length in
  // bytes. The arguments are then null; the text was dropped unread.
  std::optional<std::uint64_t> omitted_bytes;
};

// What the conversation sent back to a model carries in place of arguments dropped for their
// length: {"omitted_bytes":N} as compact JSON text.
std::string omitted_arguments_text(std::uint64_t bytes);

// The longest event-stream line a stream may send (as decoded text, before trimming); a longer
// one ends the attempt, so a peer that never sends a line feed cannot grow the buffer for ever.
inline constexpr std::size_t kMaxStreamLineBytes = std::size_t{16} << 20;

// Splits a byte stream into trimmed, non-blank lines. Bytes are decoded as UTF-8 across chunk
// borders (an incomplete tail waits for the next chunk, an invalid sequence becomes U+FFFD); a
// line comes out only once its line feed has arrived.
class SseLineDecoder {
 public:
  explicit SseLineDecoder(std::size_t max_line_bytes = kMaxStreamLineBytes)
      : max_line_bytes_(max_line_bytes) {}

  // The lines this chunk completed, or a Stream error naming the limit once a line (finished
  // or not) is longer than `max_line_bytes`, after which the stream is not to be read further.
  std::expected<std::vector<std::string>, AppError> push(std::string_view chunk);
  // The same lines without copies: views into `chunk` or into the decoder, valid while `chunk`
  // is and until the next push.
  std::expected<std::span<const std::string_view>, AppError> push_views(std::string_view chunk);

 private:
  std::size_t max_line_bytes_;
  std::string pending_bytes_;  // at most an incomplete UTF-8 tail (three bytes)
  std::string pending_text_;   // the unfinished line
  std::string decoded_;        // a chunk's text where it differs from its bytes
  std::string joined_;         // the unfinished line completed by this chunk
  std::vector<std::string_view> lines_;
};

// The Stream error text for a line longer than `max_line_bytes`.
std::string stream_line_too_long_text(std::size_t max_line_bytes);

// The members of one parsed event that the readers below look at, found in one walk over the
// event and its first choice: each event goes through several readers, and a lookup by name in
// each of them would cost more than the event's parse. Borrows the event, which must outlive it.
// Every reader of an event has one form that takes the event and one that takes this view.
struct SseEvent {
  explicit SseEvent(const nlohmann::json& event);

  const nlohmann::json& event;
  // The event's members of these names; null when absent or when the event is not an object.
  const nlohmann::json* type = nullptr;
  const nlohmann::json* index = nullptr;
  const nlohmann::json* model = nullptr;
  const nlohmann::json* error = nullptr;
  const nlohmann::json* annotations = nullptr;
  // Only when they are objects.
  const nlohmann::json* delta = nullptr;
  const nlohmann::json* usage = nullptr;
  const nlohmann::json* message = nullptr;
  const nlohmann::json* content_block = nullptr;
  // Only when they are arrays.
  const nlohmann::json* choices = nullptr;
  const nlohmann::json* citations = nullptr;
  const nlohmann::json* choices_member = nullptr;  // "choices" of any type
  // Members of the first choice ("/choices/0": of an array, or the member "0" of an object)
  // when it is an object: its "finish_reason", "message" and "annotations", and its "delta"
  // when that is an object.
  const nlohmann::json* choice_finish_reason = nullptr;
  const nlohmann::json* choice_message = nullptr;
  const nlohmann::json* choice_annotations = nullptr;
  const nlohmann::json* choice_delta = nullptr;
  // Members of that "delta".
  const nlohmann::json* delta_content = nullptr;
  const nlohmann::json* delta_reasoning = nullptr;
  const nlohmann::json* delta_reasoning_content = nullptr;
  const nlohmann::json* delta_tool_calls = nullptr;
  const nlohmann::json* delta_annotations = nullptr;
};

// What one event carries for the reply.
struct SseDelta {
  std::optional<std::string> text;
  std::optional<std::string> reasoning;
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
};

SseDelta parse_sse_payload(Provider provider, const nlohmann::json& event);
SseDelta parse_sse_payload(Provider provider, const SseEvent& event);

// Appends the event's annotations and string citations to `acc` (null until the first one,
// then {"annotations": [...], "citations": [...]}, each array made on first use). True when the
// event added any.
bool accumulate_citations(nlohmann::json& acc, const nlohmann::json& event);
bool accumulate_citations(nlohmann::json& acc, const SseEvent& event);

// Argument text to JSON: blank -> {}, else the parsed text, else the text with trailing commas
// before closing brackets removed and, when it stops inside strings, arrays or objects (a reply
// cut off mid-arguments), those closed; a member or element the cut left half written is
// dropped. Null when no such repair parses (a mismatched bracket, text that is no JSON).
nlohmann::json parse_tool_args(std::string_view text);

// A tool call while its fragments arrive.
struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

class ToolCallAccumulator {
 public:
  explicit ToolCallAccumulator(const std::vector<ToolDef>& tools);

  // Folds one event in; answers the index of the call whose argument text grew, if any.
  std::optional<std::uint64_t> ingest(Provider provider, const nlohmann::json& event);
  std::optional<std::uint64_t> ingest(Provider provider, const SseEvent& event);
  // The call in progress at `index`, if any.
  const PartialToolCall* call_at(std::uint64_t index) const;
  bool broken() const { return broken_; }
  // The bytes of id, name and argument text the calls have received so far (a replaced id or
  // name counts again): what the accumulator holds, bounded by the stream's reply cap.
  std::size_t held_bytes() const { return held_bytes_; }

  // Stream error kToolCallsUnfinished when the stream did not reach its end event and a call
  // was started; else finish().
  std::expected<std::vector<ToolCall>, AppError> finish_stream(bool completed) &&;
  // Stream error kToolCallsMixedUp when broken, a call lacks its id or name, or two calls share
  // an id; else the calls in index order.
  std::expected<std::vector<ToolCall>, AppError> finish() &&;

 private:
  void ingest_anthropic(const SseEvent& event, std::optional<std::uint64_t>& grew);
  void ingest_openai(const SseEvent& event, std::optional<std::uint64_t>& grew);

  std::set<std::string, std::less<>> known_names_;
  std::map<std::uint64_t, PartialToolCall> calls_;
  // The index of each call by its id, for fragments that name their call by id alone.
  std::map<std::string, std::uint64_t, std::less<>> index_of_id_;
  std::size_t held_bytes_ = 0;
  bool broken_ = false;
};

class ThinkingBlockAccumulator {
 public:
  void ingest(Provider provider, const nlohmann::json& event);
  void ingest(Provider provider, const SseEvent& event);
  std::vector<ThinkingBlock> finish() &&;
  // The bytes of signatures and redacted blocks received so far; the thinking text itself is
  // the reasoning text the stream holds already.
  std::size_t held_bytes() const { return held_bytes_; }

 private:
  struct Open {
    std::string thinking;
    std::uint64_t index = 0;
    std::string signature;
  };
  void close_open_block();

  std::vector<ThinkingBlock> finished_;
  std::optional<Open> open_;
  std::size_t held_bytes_ = 0;
};

// "provider stream error: <message>" when the event carries an error (its "error" member, or
// finish_reason "error"); none otherwise.
std::optional<std::string> extract_stream_error(const nlohmann::json& event);
std::optional<std::string> extract_stream_error(const SseEvent& event);

enum class StreamCompletion { Complete, Incomplete };
// The event's verdict on whether the stream reached its end, if it gives one.
std::optional<StreamCompletion> tool_stream_completion(bool anthropic, const nlohmann::json& event);
std::optional<StreamCompletion> tool_stream_completion(bool anthropic, const SseEvent& event);

// The model id the provider reports in this event or reply: a non-blank string of at most 512
// bytes without control characters, unchanged.
std::optional<std::string> reported_response_model(bool anthropic, const nlohmann::json& event);
std::optional<std::string> reported_response_model(bool anthropic, const SseEvent& event);

// Replaces each U+2014 and U+2015 by " - ".
std::string replace_long_dashes(std::string text);

}  // namespace zorv::llm
