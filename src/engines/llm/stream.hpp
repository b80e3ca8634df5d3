#pragma once
// One streamed, tool-enabled model call from start to end: the Fireworks limiter, the own-key
// rule, the choice between the hosted chat proxy and the direct provider path, the opening of
// the provider's event stream with its retries, the reading of its events with the stall
// watchdog (45 s without bytes, the wait for the response head included; 120 s without a
// parsed event; 900 s in all), the caller's callbacks, the partial-reply file, and the result.
//
// Calls block the calling thread. Time is read only from zorv::clock(); the loop waits for the
// next body chunk in ticks of 500 ms. Callbacks run on the calling thread, in stream order,
// and must return quickly. The stop flag and the event counter are shared with other threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "llm/client.hpp"
#include "llm/payload.hpp"
#include "llm/provider.hpp"
#include "llm/sse.hpp"
#include "net/http.hpp"
#include "types/free_json.hpp"
#include "usage/model_calls.hpp"

namespace zorv::llm {

inline constexpr std::chrono::milliseconds kStreamTick{500};
inline constexpr std::uint64_t kIdleTimeoutSecs = 45;
inline constexpr std::uint64_t kHeartbeatStallSecs = 120;
inline constexpr std::uint64_t kHardCapSecs = 900;
inline constexpr std::size_t kPartialRewriteBytes = 201;
inline constexpr std::chrono::milliseconds kToolDeltaInterval{100};
// The most a reply may hold in memory: its content, reasoning, tool calls (ids, names and argument
// text), reasoning signatures and the events that carried citations, together. Past it the
// stream ends with a Stream error kReplyTooLarge, as a broken stream does.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;
inline constexpr std::string_view kReplyTooLarge = "the reply exceeds 16 MiB";
inline constexpr std::string_view kHostedTurnNotInstalled =
    "llm::stream_chat_with_tools: the hosted chat turn is not installed in this process";

// One piece of streamed text for the caller.
struct StreamChunk {
  std::string chunk_type;  // "reasoning" or "content"
  std::string content;     // this event's text only, long dashes replaced
  std::string model;       // the model id the caller asked for
};

struct StreamResult {
  std::optional<std::uint64_t> first_byte_ms;
  std::string content;
  std::string reasoning;
  std::string model;
  std::vector<ToolCall> tool_calls;
  std::vector<ThinkingBlock> thinking_blocks;
  std::optional<std::string> response_model;
  std::optional<std::string> hosted_job_id;
  types::FreeJson citations;  // null when there were none
  std::uint64_t duration_ms = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

// What the call ledger records of a result.
usage::ModelCallResponse to_model_call_response(const StreamResult& result);

using OnChunk = std::function<void(const StreamChunk&)>;
// (tool call id, whole argument text so far)
using OnToolInputDelta = std::function<void(const std::string&, const std::string&)>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;
using EventCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The optional arguments of a call.
struct StreamOptions {
  OnChunk on_chunk;                                 // may be empty
  std::optional<std::filesystem::path> partial_path;
  // Set: the partial-reply file is written only under an account write for this generation.
  std::optional<std::uint64_t> account_generation;
  StopFlag cancel;                                  // set: return what has arrived
  OnToolInputDelta on_tool_input_delta;
  EventCounter event_counter;
  const ChatRouteGuard* route_guard = nullptr;
  // Ends the transfer with an error (the caller's time limits); apart from `cancel`.
  CancelToken token = CancelToken::never();
  // Set: the direct request's body reuses the messages it serialised for the same
  // conversation's earlier calls (a turn's rounds); the caller keeps one per conversation.
  std::shared_ptr<MessageCache> message_cache;
};

// What the hosted chat turn receives.
struct HostedTurnRequest {
  std::string_view model;
  std::string_view system;
  const std::vector<nlohmann::json>& messages;
  const std::vector<ToolDef>& tools;
  std::string_view key;
  const ChatRouteGuard* route_guard;
  float temperature;
  const OnChunk& on_chunk;
  const CancelToken& token;
  // The caller's stop flag (set: the call returns what has arrived) and its event counter, as
  // the direct path takes them from StreamOptions.
  StopFlag cancel = nullptr;
  EventCounter event_counter = nullptr;
};
using HostedChatTurn =
    std::function<std::expected<StreamResult, AppError>(const LlmClient&, const HostedTurnRequest&)>;
// The hosted chat turn. Unset: it fails with Config kHostedTurnNotInstalled.
void set_hosted_chat_turn_slot(HostedChatTurn turn);
// True when a hosted chat turn is set.
bool hosted_chat_turn_installed();

// Where the reading loop pulls its body chunks from (data, end, a tick without data, error).
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual std::expected<http::BodyChunk, http::HttpError> next_chunk(
      std::chrono::milliseconds tick) = 0;
};

// The body of an open response, chunk by chunk.
class ResponseChunkSource final : public ChunkSource {
 public:
  explicit ResponseChunkSource(http::Response response) : response_(std::move(response)) {}
  std::expected<http::BodyChunk, http::HttpError> next_chunk(std::chrono::milliseconds tick) override {
    return response_.next_chunk(tick);
  }

 private:
  http::Response response_;
};

// Test hook: the real wait of one tick while the response head is awaited (none restores
// 500 ms). Each tick still counts as 500 ms towards the 45-s bound.
void set_head_wait_tick_for_testing(std::optional<std::chrono::milliseconds> tick);
// The real wait of one such tick.
std::chrono::milliseconds head_wait_tick();

// Test hook: the reply cap in bytes (none restores kMaxReplyBytes); the error text stays.
void set_reply_cap_for_testing(std::optional<std::size_t> bytes);

// Reads one open event stream to its end. `started` is the call's start (the hard cap and the
// timings count from it). Exposed for tests and for readers of other streams.
std::expected<StreamResult, AppError> read_event_stream(ChunkSource& source, Provider provider,
                                                        std::string_view model,
                                                        const std::vector<ToolDef>& tools,
                                                        const StreamOptions& options,
                                                        MonoTime started);

std::expected<StreamResult, AppError> stream_chat_with_tools_inner(
    const LlmClient& client, std::string_view key, std::string_view model, std::string_view system,
    const std::vector<nlohmann::json>& messages, const std::vector<ToolDef>& tools,
    const StreamOptions& options, float temperature, Provider provider);

std::expected<StreamResult, AppError> chat(const LlmClient& client, std::string_view key,
                                           std::string_view model, std::string_view system,
                                           std::vector<nlohmann::json> messages, float temperature,
                                           Provider provider,
                                           const CancelToken& token = CancelToken::never());
std::expected<StreamResult, AppError> stream_chat(const LlmClient& client, std::string_view key,
                                                  std::string_view model, std::string_view system,
                                                  std::vector<nlohmann::json> messages,
                                                  const OnChunk& on_chunk, float temperature,
                                                  Provider provider,
                                                  const CancelToken& token = CancelToken::never());
std::expected<StreamResult, AppError> stream_chat_with_tools(
    const LlmClient& client, std::string_view key, std::string_view model, std::string_view system,
    std::vector<nlohmann::json> messages, const std::vector<ToolDef>& tools,
    const OnChunk& on_chunk, float temperature, Provider provider,
    const CancelToken& token = CancelToken::never());
// The chat turn loop's form: every optional argument.
std::expected<StreamResult, AppError> stream_chat_with_tool_deltas(
    const LlmClient& client, std::string_view key, std::string_view model, std::string_view system,
    const std::vector<nlohmann::json>& messages, const std::vector<ToolDef>& tools,
    const StreamOptions& options, float temperature, Provider provider);
std::expected<StreamResult, AppError> stream_chat_with_guard(
    const LlmClient& client, const ChatRouteGuard& guard, std::string_view key,
    std::string_view model, std::string_view system, std::vector<nlohmann::json> messages,
    const std::vector<ToolDef>& tools, float temperature, Provider provider,
    const CancelToken& token = CancelToken::never());

}  // namespace zorv::llm
