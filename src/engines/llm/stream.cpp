#include "llm/stream.hpp"

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "llm/hosted.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_append.hpp"
#include "usage/fireworks_rate.hpp"

namespace zorv::llm {

using Json = nlohmann::json;

namespace {

std::mutex& hosted_slot_mutex() {
  static std::mutex m;
  return m;
}
HostedChatTurn& hosted_slot() {
  static HostedChatTurn slot;
  return slot;
}

std::atomic<std::size_t>& reply_cap() {
  static std::atomic<std::size_t> bytes{kMaxReplyBytes};
  return bytes;
}

std::atomic<std::int64_t>& head_wait_tick_ms() {
  static std::atomic<std::int64_t> ms{kStreamTick.count()};
  return ms;
}

std::uint64_t stream_ms_since(MonoTime from) {
  const auto d = clock().now_mono() - from;
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
std::uint64_t stream_secs_since(MonoTime from) { return stream_ms_since(from) / 1000; }

bool stream_stop_set(const StopFlag& flag) {
  return flag && flag->load(std::memory_order_relaxed);
}

AppError stream_error(std::string text) { return AppError(app_error::Stream{std::move(text)}); }

std::string idle_text(std::size_t n) {
  return "idle timeout after " + std::to_string(kIdleTimeoutSecs) + "s. " + std::to_string(n) +
         " bytes received";
}
std::string stall_text(std::size_t n) {
  return "no stream events for " + std::to_string(kHeartbeatStallSecs) +
         "s (heartbeat-only stall). " + std::to_string(n) + " bytes received";
}
std::string hard_cap_text(std::size_t n) {
  return "stream exceeded the " + std::to_string(kHardCapSecs) + "s hard cap. " +
         std::to_string(n) + " bytes received";
}

// Flushes the partial-reply file to the disk on a thread of its own, so that the reading of the
// stream never waits for the disk (one flush can take milliseconds): the text is written on the
// reading thread as before, and readers of the file see it at once; the flush follows. Requests
// that come while a flush runs are served by one more flush. The thread starts with the first
// request; drain() waits until every request has been served; the destructor drains and joins.
class PartialFlusher {
 public:
  explicit PartialFlusher(const std::filesystem::path& path) : path_(path) {}
  ~PartialFlusher() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  PartialFlusher(const PartialFlusher&) = delete;
  PartialFlusher& operator=(const PartialFlusher&) = delete;

  void request() {
    {
      const std::lock_guard lock(mutex_);
      wanted_ = true;
    }
    if (thread_.joinable()) {
      wake_.notify_one();
      return;
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      flush();  // no thread to be had: flushed here, as without one
    }
  }

  void drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !wanted_ && !flushing_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || wanted_; });
      if (!wanted_) return;
      lock.unlock();
      flush();
      lock.lock();
    }
  }

  void flush() {
    {
      const std::lock_guard lock(mutex_);
      wanted_ = false;
      flushing_ = true;
    }
    // A failure is the next write's to find. The folder holds the name of a replaced file.
    if (fsutil::flush_file(path_)) (void)fsutil::sync_parent_directory(path_);
    {
      const std::lock_guard lock(mutex_);
      flushing_ = false;
    }
    idle_.notify_all();
  }

  const std::filesystem::path path_;
  std::mutex mutex_;  // guards the flags
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool wanted_ = false;
  bool flushing_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: runs with the members above
};

// Brings the partial file up to `content`, of which the last write wrote the first `written`
// bytes. The text only grows, so while the file holds exactly those bytes only the rest is
// appended: a long reply is not written whole again at every chunk. Otherwise (a first write, a
// failed one, a file that was removed or changed) the whole text replaces the file. With a
// flusher, the write is flushed by it, later and on its thread; without, before this returns.
void write_partial(const StreamOptions& options, std::string_view content, std::size_t written = 0,
                   PartialFlusher* flusher = nullptr) {
  if (!options.partial_path) return;
  std::optional<account_boundary::AccountWrite> write;
  if (options.account_generation) {
    auto opened = account_boundary::begin_write(*options.account_generation);
    if (!opened) return;  // the account changed: its successor's data is not this turn's
    write.emplace(std::move(*opened));
  }
  if (written > 0 && written <= content.size()) {
    std::error_code ec;
    if (std::filesystem::file_size(*options.partial_path, ec) == written && !ec) {
      if (written == content.size()) return;
      const std::string_view rest = content.substr(written);
      if (!flusher) {
        if (fsutil::append_durable(*options.partial_path, rest)) return;
      } else if (fsutil::append_unflushed(*options.partial_path, rest)) {
        flusher->request();
        return;
      }
    }
  }
  // While the stream runs, a whole text too replaces the file at once and is flushed later.
  if (flusher) {
    if (fsutil::replace_unflushed(*options.partial_path, content)) flusher->request();
    return;
  }
  (void)fsutil::write_atomic(*options.partial_path, content);
}

StreamResult cancelled_before_stream(const StreamOptions& options, std::string_view model,
                                     MonoTime started) {
  write_partial(options, "");
  StreamResult r;
  r.model = std::string(model);
  r.duration_ms = stream_ms_since(started);
  return r;
}

enum class Completion { Undecided, Yes, No };

}  // namespace

usage::ModelCallResponse to_model_call_response(const StreamResult& result) {
  usage::ModelCallResponse r;
  r.model = result.response_model ? result.response_model : std::optional<std::string>(result.model);
  r.hosted_job_id = result.hosted_job_id;
  r.tokens_in = result.input_tokens;
  r.tokens_out = result.output_tokens;
  r.latency_ms = result.duration_ms;
  return r;
}

void set_head_wait_tick_for_testing(std::optional<std::chrono::milliseconds> tick) {
  head_wait_tick_ms().store(tick ? tick->count() : kStreamTick.count());
}

void set_reply_cap_for_testing(std::optional<std::size_t> bytes) {
  reply_cap().store(bytes.value_or(kMaxReplyBytes));
}

std::chrono::milliseconds head_wait_tick() { return std::chrono::milliseconds{head_wait_tick_ms().load()}; }

void set_hosted_chat_turn_slot(HostedChatTurn turn) {
  std::lock_guard lk(hosted_slot_mutex());
  hosted_slot() = std::move(turn);
}

bool hosted_chat_turn_installed() {
  std::lock_guard lk(hosted_slot_mutex());
  return static_cast<bool>(hosted_slot());
}

namespace {

// One reading of an event stream: what its events have built so far, the partial reply file
// and the clocks of the stall, idle and hard-cap limits.
class EventStreamRead {
 public:
  EventStreamRead(Provider provider, std::string_view model, const std::vector<ToolDef>& tools,
                  const StreamOptions& options, MonoTime started)
      : provider_(provider),
        anthropic_(provider == Provider::Anthropic),
        options_(options),
        started_(started),
        model_id_(model),
        reply_cap_(reply_cap().load()),
        tool_acc_(tools) {
    if (options_.partial_path) flusher_.emplace(*options_.partial_path);
  }

  std::expected<StreamResult, AppError> read(ChunkSource& source);

 private:
  std::expected<void, AppError> take_data(std::string_view data);
  std::optional<std::string> handle_line(std::string_view line);
  void emit(const char* type, std::string text, std::string& buffer);
  std::expected<StreamResult, AppError> finish(bool cancelled);
  void durable_partial();
  void partial_if_grew();
  // What the reply holds so far, as the cap counts it.
  std::size_t held_bytes() const;
  std::unexpected<AppError> fail(std::string text);

  const Provider provider_;
  const bool anthropic_;
  const StreamOptions& options_;
  const MonoTime started_;
  const std::string model_id_;
  const std::size_t reply_cap_;
  // What the reply's citations hold: the lengths of the events that added any.
  std::size_t citation_bytes_ = 0;
  SseLineDecoder decoder_;
  std::string content_;
  std::string reasoning_;
  ToolCallAccumulator tool_acc_;
  ThinkingBlockAccumulator thinking_acc_;
  Json citations_;
  std::optional<std::string> response_model_;
  std::uint32_t input_tokens_ = 0;
  std::uint32_t output_tokens_ = 0;
  std::optional<std::uint64_t> first_byte_ms_;
  MonoTime last_event_ = clock().now_mono();
  // Whether the chunk being handled held a parsed event: the time of the last one is read only
  // between chunks, so it is taken once a chunk's lines are handled rather than for each event.
  bool parsed_event_ = false;
  std::uint64_t idle_ms_ = 0;
  Completion completion_ = Completion::Undecided;
  std::optional<MonoTime> last_tool_delta_;
  std::size_t partial_written_ = 0;
  std::optional<PartialFlusher> flusher_;
};

// The writes before a failure and at the end are on the disk before the call returns.
void EventStreamRead::durable_partial() {
  if (flusher_) flusher_->drain();
  write_partial(options_, content_, partial_written_);
}

void EventStreamRead::partial_if_grew() {
  if (options_.partial_path && content_.size() != partial_written_) {
    durable_partial();
    partial_written_ = content_.size();
  }
}

std::unexpected<AppError> EventStreamRead::fail(std::string text) {
  partial_if_grew();
  return std::unexpected(stream_error(std::move(text)));
}

std::size_t EventStreamRead::held_bytes() const {
  return content_.size() + reasoning_.size() + tool_acc_.held_bytes() + thinking_acc_.held_bytes() +
         citation_bytes_;
}

void EventStreamRead::emit(const char* type, std::string text, std::string& buffer) {
  buffer += text;
  if (options_.on_chunk) options_.on_chunk(StreamChunk{type, std::move(text), model_id_});
}

std::expected<StreamResult, AppError> EventStreamRead::read(ChunkSource& source) {
  for (;;) {
    if (stream_stop_set(options_.cancel)) return finish(true);
    if (stream_secs_since(last_event_) >= kHeartbeatStallSecs) {
      return fail(stall_text(content_.size()));
    }
    if (stream_secs_since(started_) >= kHardCapSecs) return fail(hard_cap_text(content_.size()));

    auto chunk = source.next_chunk(kStreamTick);
    if (!chunk) return fail(chunk.error().text);
    switch (chunk->kind) {
      case http::BodyChunk::Kind::Timeout:
        if (stream_stop_set(options_.cancel)) return finish(true);
        idle_ms_ += static_cast<std::uint64_t>(kStreamTick.count());
        if (idle_ms_ >= kIdleTimeoutSecs * 1000) return fail(idle_text(content_.size()));
        continue;
      case http::BodyChunk::Kind::End:
        return finish(false);
      case http::BodyChunk::Kind::Data:
        break;
    }
    if (auto taken = take_data(chunk->data); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
  }
}

// Handles the lines a chunk of bytes completes, then rewrites the partial file when the text
// has grown enough.
std::expected<void, AppError> EventStreamRead::take_data(std::string_view data) {
  idle_ms_ = 0;
  if (!first_byte_ms_) first_byte_ms_ = stream_ms_since(started_);
  auto lines = decoder_.push_views(data);
  if (!lines) {
    partial_if_grew();
    return std::unexpected(std::move(lines.error()));
  }
  parsed_event_ = false;
  for (const auto& line : *lines) {
    if (auto error = handle_line(line)) return fail(std::move(*error));
  }
  if (parsed_event_) last_event_ = clock().now_mono();
  if (options_.partial_path && content_.size() >= partial_written_ + kPartialRewriteBytes) {
    write_partial(options_, content_, partial_written_, &*flusher_);
    partial_written_ = content_.size();
  }
  return {};
}

// Handles one complete line; answers an error that ends the call.
std::optional<std::string> EventStreamRead::handle_line(std::string_view line) {
  if (!line.starts_with("data: ")) return std::nullopt;
  const std::string_view payload = line.substr(6);
  if (payload == "[DONE]") {
    if (completion_ == Completion::Undecided) completion_ = Completion::Yes;
    return std::nullopt;
  }
  Json event = zorv::json::parse_outside_event_or_discarded(payload);
  if (event.is_discarded()) {
    // A line that is not JSON is skipped; one nested past the limit ends the call.
    if (auto deep = zorv::json::nesting_error(payload))
      return "stream event refused: " + deep->message();
    return std::nullopt;
  }
  parsed_event_ = true;
  if (options_.event_counter) options_.event_counter->fetch_add(1, std::memory_order_relaxed);
  const SseEvent view(event);
  // A provider's message holds as much as an error body does.
  if (auto error = extract_stream_error(view))
    return text::outside_error_text(*error, kErrorBodyLimit);
  if (!response_model_) response_model_ = reported_response_model(anthropic_, view);
  SseDelta delta = parse_sse_payload(provider_, view);
  const auto grew = tool_acc_.ingest(provider_, view);
  if (completion_ != Completion::No) {
    if (auto verdict = tool_stream_completion(anthropic_, view))
      completion_ = *verdict == StreamCompletion::Complete ? Completion::Yes : Completion::No;
  }
  if (options_.on_tool_input_delta && grew) {
    const MonoTime now = clock().now_mono();
    if (!last_tool_delta_ || now - *last_tool_delta_ >= kToolDeltaInterval) {
      if (const PartialToolCall* call = tool_acc_.call_at(*grew); call && !call->id.empty()) {
        options_.on_tool_input_delta(call->id, call->arguments);
        last_tool_delta_ = now;
      }
    }
  }
  thinking_acc_.ingest(provider_, view);
  if (!anthropic_ && accumulate_citations(citations_, view)) citation_bytes_ += payload.size();
  // Checked before the texts are kept, so that neither the reply nor its partial file goes past
  // the cap (the dash replacement keeps a text's length).
  const std::size_t arriving = (delta.reasoning ? delta.reasoning->size() : 0) +
                               (delta.text ? delta.text->size() : 0);
  if (held_bytes() + arriving > reply_cap_) return std::string(kReplyTooLarge);
  if (delta.reasoning) {
    emit("reasoning", replace_long_dashes(std::move(*delta.reasoning)), reasoning_);
  }
  if (delta.text) emit("content", replace_long_dashes(std::move(*delta.text)), content_);
  if (delta.input_tokens) input_tokens_ = *delta.input_tokens;
  if (delta.output_tokens) output_tokens_ = *delta.output_tokens;
  return std::nullopt;
}

std::expected<StreamResult, AppError> EventStreamRead::finish(bool cancelled) {
  const std::uint64_t duration_ms = stream_ms_since(started_);
  durable_partial();
  std::vector<ToolCall> calls;
  if (!cancelled) {
    auto finished = std::move(tool_acc_).finish_stream(completion_ == Completion::Yes);
    if (!finished) return std::unexpected(std::move(finished.error()));
    calls = std::move(*finished);
    if (text::trim(content_).empty() && calls.empty())
      return std::unexpected(AppError(app_error::EmptyResponse{}));
  }
  StreamResult r;
  r.first_byte_ms = first_byte_ms_;
  r.content = std::move(content_);
  r.reasoning = std::move(reasoning_);
  r.model = model_id_;
  r.tool_calls = std::move(calls);
  r.thinking_blocks = std::move(thinking_acc_).finish();
  r.response_model = std::move(response_model_);
  r.citations = types::FreeJson(std::move(citations_));
  r.duration_ms = duration_ms;
  r.input_tokens = input_tokens_;
  r.output_tokens = output_tokens_;
  return r;
}

}  // namespace

std::expected<StreamResult, AppError> read_event_stream(ChunkSource& source, Provider provider,
                                                        std::string_view model,
                                                        const std::vector<ToolDef>& tools,
                                                        const StreamOptions& options,
                                                        MonoTime started) {
  EventStreamRead stream(provider, model, tools, options, started);
  return stream.read(source);
}

namespace {

// Opens the direct stream: up to kStreamRetries retries; the wait for the response head counts
// as time without bytes (45 s, then a "request timeout"), bounded by the hard cap, and ended
// within one tick by the stop flag, as is a pause between attempts. Answers the open response,
// none when the stop flag ended it, or the error.
std::expected<std::optional<http::Response>, AppError> open_direct_stream(
    const LlmClient& client, Provider provider, std::string_view key, std::string_view model,
    std::string_view system, const std::vector<Json>& messages, const std::vector<ToolDef>& tools,
    const StreamOptions& options, float temperature, MonoTime started,
    CancelSource& attempt_source) {
  for (std::uint32_t n = 0;; ++n) {
    if (stream_stop_set(options.cancel)) return std::optional<http::Response>();
    if (stream_secs_since(started) >= kHardCapSecs)
      return std::unexpected(stream_error(hard_cap_text(0)));
    attempt_source = CancelSource(options.token);  // lives as long as the open response
    const CancelToken attempt_token = attempt_source.token();
    // The body is built here rather than on the thread that waits for the response head: a
    // thread started for each attempt would start with cold stacks and an empty allocator cache.
    auto request = LlmClient::stream_request(options.route_guard, provider, key, model, system,
                                             messages, temperature, tools,
                                             options.message_cache.get());
    auto pending = std::async(std::launch::async, [&]() -> std::expected<http::Response, AppError> {
      if (!request) return std::unexpected(std::move(request.error()));
      return client.open_stream(std::move(*request), attempt_token);
    });
    std::uint64_t idle_ms = 0;
    bool stopped = false;
    bool timed_out = false;
    bool capped = false;
    const std::chrono::milliseconds real_tick = head_wait_tick();
    while (pending.wait_for(real_tick) != std::future_status::ready) {
      idle_ms += static_cast<std::uint64_t>(kStreamTick.count());
      if (stream_stop_set(options.cancel)) stopped = true;
      else if (idle_ms >= kIdleTimeoutSecs * 1000) timed_out = true;
      else if (stream_secs_since(started) >= kHardCapSecs) capped = true;
      // The caller's token, looked at every tick: the transfer maps its deadline onto the real
      // clock once, when it starts waiting, so a clock that moves otherwise is seen here.
      else if (options.token.reason() == CancelReason::TimedOut) timed_out = true;
      if (stopped || timed_out || capped) {
        attempt_source.cancel();
        break;
      }
    }
    auto result = pending.get();
    if (stopped) return std::optional<http::Response>();
    if (capped) return std::unexpected(stream_error(hard_cap_text(0)));
    if (result) return std::optional<http::Response>(std::move(*result));
    AppError error = timed_out ? AppError::network(std::string(kRequestTimeout)) : std::move(result.error());
    if (n >= kStreamRetries || !LlmClient::is_retryable(error) || options.token.is_cancelled())
      return std::unexpected(std::move(error));
    // The pause, in ticks, so that a stop ends it.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(LlmClient::retry_pause(error, n));
    while (left.count() > 0) {
      if (stream_stop_set(options.cancel)) return std::optional<http::Response>();
      const auto step = std::min<std::chrono::nanoseconds>(left, kStreamTick);
      clock().sleep_for(step);
      left -= step;
    }
  }
}

}  // namespace

std::expected<StreamResult, AppError> stream_chat_with_tools_inner(
    const LlmClient& client, std::string_view key, std::string_view model, std::string_view system,
    const std::vector<Json>& messages, const std::vector<ToolDef>& tools, const StreamOptions& options,
    float temperature, Provider provider) {
  if (provider == Provider::Fireworks) {
    if (auto admitted = usage::fireworks_rate::check_forced(); !admitted)
      return std::unexpected(std::move(admitted.error()));
  }
  const MonoTime started = clock().now_mono();
  if (auto allowed = require_dorez_byok(provider, key, model); !allowed)
    return std::unexpected(std::move(allowed.error()));

  bool hosted = false;
  if (options.route_guard) {
    if (auto ok = options.route_guard->check(); !ok) return std::unexpected(std::move(ok.error()));
    hosted = std::holds_alternative<CapturedChatRoute::Hosted>(options.route_guard->route.route);
  } else {
    hosted = should_try_hosted_proxy(key);
  }
  if (hosted) {
    HostedChatTurn turn;
    {
      std::lock_guard lk(hosted_slot_mutex());
      turn = hosted_slot();
    }
    const OnChunk on_chunk = options.on_chunk ? options.on_chunk : OnChunk([](const StreamChunk&) {});
    auto result = turn ? turn(client, HostedTurnRequest{model, system, messages, tools, key,
                                                        options.route_guard, temperature,
                                                        on_chunk, options.token, options.cancel,
                                                        options.event_counter})
                       : std::expected<StreamResult, AppError>(std::unexpected(
                             AppError::config(std::string(kHostedTurnNotInstalled))));
    if (result || options.route_guard || !hosted_proxy_fallback(result.error(), key)) return result;
    log::logger("zorv_lib::llm")
        ->info("hosted chat proxy unavailable ({}); using the desktop provider path",
               result.error().message());
  }

  const Provider effective = effective_provider(provider, key);
  CancelSource transfer;
  auto opened = open_direct_stream(client, effective, key, model, system, messages, tools, options,
                                   temperature, started, transfer);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return cancelled_before_stream(options, model, started);
  ResponseChunkSource source(std::move(**opened));
  return read_event_stream(source, effective, model, tools, options, started);
}

std::expected<StreamResult, AppError> chat(const LlmClient& client, std::string_view key,
                                           std::string_view model, std::string_view system,
                                           std::vector<Json> messages, float temperature,
                                           Provider provider, const CancelToken& token) {
  StreamOptions options;
  options.token = token;
  return stream_chat_with_tools_inner(client, key, model, system, std::move(messages), {}, options,
                                      temperature, provider);
}

std::expected<StreamResult, AppError> stream_chat(const LlmClient& client, std::string_view key,
                                                  std::string_view model, std::string_view system,
                                                  std::vector<Json> messages,
                                                  const OnChunk& on_chunk, float temperature,
                                                  Provider provider, const CancelToken& token) {
  StreamOptions options;
  options.on_chunk = on_chunk;
  options.token = token;
  return stream_chat_with_tools_inner(client, key, model, system, std::move(messages), {}, options,
                                      temperature, provider);
}

std::expected<StreamResult, AppError> stream_chat_with_tools(
    const LlmClient& client, std::string_view key, std::string_view model, std::string_view system,
    std::vector<Json> messages, const std::vector<ToolDef>& tools, const OnChunk& on_chunk,
    float temperature, Provider provider, const CancelToken& token) {
  StreamOptions options;
  options.on_chunk = on_chunk;
  options.token = token;
  return stream_chat_with_tools_inner(client, key, model, system, std::move(messages), tools,
                                      options, temperature, provider);
}

std::expected<StreamResult, AppError> stream_chat_with_tool_deltas(
    const LlmClient& client, std::string_view key, std::string_view model, std::string_view system,
    const std::vector<Json>& messages, const std::vector<ToolDef>& tools, const StreamOptions& options,
    float temperature, Provider provider) {
  return stream_chat_with_tools_inner(client, key, model, system, messages, tools,
                                      options, temperature, provider);
}

std::expected<StreamResult, AppError> stream_chat_with_guard(
    const LlmClient& client, const ChatRouteGuard& guard, std::string_view key,
    std::string_view model, std::string_view system, std::vector<Json> messages,
    const std::vector<ToolDef>& tools, float temperature, Provider provider,
    const CancelToken& token) {
  StreamOptions options;
  options.route_guard = &guard;
  options.token = token;
  return stream_chat_with_tools_inner(client, key, model, system, std::move(messages), tools,
                                      options, temperature, provider);
}

}  // namespace zorv::llm
