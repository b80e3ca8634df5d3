#pragma once
// A scripted model for agent-turn tests: each model call takes the next step of a script (a
// reply, tool calls, an error, stream events, fake time spent, streamed chunks, something done
// during the call) and records what it was sent. Beside it: a clock that records sleeps, a
// random source that draws zeros, a tool slot that offers one tool, and a tool layer whose claim
// check looks for the word "pinned".

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "core/error.hpp"
#include "llm/stream.hpp"
#include "orchestrator/model_client.hpp"
#include "orchestrator/tool_layer.hpp"
#include "orchestrator/turn.hpp"

namespace zorv::orchestrator::turn_test {

using namespace std::chrono_literals;

// A fake clock that also records every sleep.
class RecordingClock final : public Clock {
 public:
  RecordingClock() : fake_(SystemTime{} + std::chrono::hours(24 * 365 * 50)) {}
  SystemTime now_utc() override { return fake_.now_utc(); }
  MonoTime now_mono() override { return fake_.now_mono(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
    }
    fake_.sleep_for(d);
  }
  void advance(std::chrono::nanoseconds d) {
    fake_.advance(d);
    clock_moved();
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  FakeClock fake_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

class ZeroRandom final : public Random {
 public:
  void fill(std::span<std::byte> out) override {
    for (std::byte& b : out) b = std::byte{0};
  }
};

inline llm::ToolCall tool_call(std::string id, std::string name = "mcp__zorv-design__pin",
                               nlohmann::json args = nlohmann::json::object()) {
  return llm::ToolCall{std::move(id), std::move(name), types::FreeJson(std::move(args))};
}

// One model call's answer.
struct Step {
  std::string content = "done";
  std::vector<llm::ToolCall> calls;
  std::optional<AppError> error;
  std::uint64_t events = 1;               // stream events counted for the call
  std::chrono::nanoseconds takes{0};      // fake time the call takes
  std::vector<std::string> chunks;        // streamed content (then the content is their sum)
  std::string model;                      // reported model ("": the one asked for)
  std::function<void()> during;           // after the first chunk, or before the answer
  std::uint32_t input_tokens = 10;
  std::uint32_t output_tokens = 5;
  std::optional<std::uint64_t> first_byte_ms = 40;
  std::uint64_t duration_ms = 100;
  nlohmann::json citations;
};

inline Step reply(std::string content) {
  Step s;
  s.content = std::move(content);
  return s;
}
inline Step calls(std::vector<llm::ToolCall> c, std::string content = "") {
  Step s;
  s.content = std::move(content);
  s.calls = std::move(c);
  return s;
}
inline Step fails(AppError e, std::uint64_t events = 1) {
  Step s;
  s.error = std::move(e);
  s.events = events;
  return s;
}

// What one call was sent.
struct Seen {
  std::string model;
  std::string system;
  std::vector<nlohmann::json> messages;  // kept for the first 32 calls only
  std::size_t message_count = 0;
  std::vector<std::string> tools;
  bool chunk_callback = false;
  bool event_counter = false;
  bool partial_path = false;
  bool stop_flag = false;
  std::optional<std::chrono::nanoseconds> time_left;  // until the token's deadline
};

class ScriptedModel final : public ModelClient {
 public:
  explicit ScriptedModel(std::shared_ptr<RecordingClock> clock) : clock_(std::move(clock)) {}

  void script(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    for (Step& s : steps) steps_.push_back(std::move(s));
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t summaries() const { return summaries_.load(); }

  std::expected<llm::StreamResult, AppError> stream_with_tools(
      std::string_view key, std::string_view model, std::string_view system,
      const std::vector<nlohmann::json>& messages, const std::vector<llm::ToolDef>& tools,
      const llm::StreamOptions& options, float temperature, llm::Provider provider) const override {
    Step step;
    {
      std::lock_guard lock(mutex_);
      Seen seen;
      seen.model = std::string(model);
      seen.system = std::string(system);
      seen.message_count = messages.size();
      if (seen_.size() < 32) seen.messages = messages;
      for (const auto& t : tools) seen.tools.push_back(t.name);
      seen.chunk_callback = static_cast<bool>(options.on_chunk);
      seen.event_counter = static_cast<bool>(options.event_counter);
      seen.partial_path = options.partial_path.has_value();
      seen.stop_flag = static_cast<bool>(options.cancel);
      if (auto d = options.token.deadline()) seen.time_left = *d - clock_->now_mono();
      seen_.push_back(std::move(seen));
      if (steps_.empty()) return std::unexpected(AppError::config("script exhausted"));
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    if (options.event_counter) *options.event_counter += step.events;
    if (step.takes.count() > 0) {
      const auto deadline = options.token.deadline();
      const MonoTime now = clock_->now_mono();
      if (deadline && now + step.takes > *deadline) {
        clock_->advance(*deadline - now);
        return std::unexpected(AppError::network("request timeout"));
      }
      clock_->advance(step.takes);
    }
    const auto stopped = [&] { return options.cancel && options.cancel->load(); };
    std::string streamed;
    for (std::size_t i = 0; i < step.chunks.size(); ++i) {
      if (options.on_chunk) options.on_chunk(llm::StreamChunk{"content", step.chunks[i], std::string(model)});
      streamed += step.chunks[i];
      if (i == 0 && step.during) step.during();
      if (stopped()) return partial(streamed, model);
    }
    if (step.chunks.empty() && step.during) step.during();
    if (stopped()) return partial(streamed, model);
    if (options.token.reason() == CancelReason::Cancelled)
      return std::unexpected(AppError::network("request cancelled"));
    if (step.error) return std::unexpected(*step.error);
    llm::StreamResult r;
    r.content = step.chunks.empty() ? step.content : streamed;
    r.model = step.model.empty() ? std::string(model) : step.model;
    r.tool_calls = step.calls;
    r.input_tokens = step.input_tokens;
    r.output_tokens = step.output_tokens;
    r.first_byte_ms = step.first_byte_ms;
    r.duration_ms = step.duration_ms;
    r.citations = types::FreeJson(step.citations);
    return r;
  }

  std::expected<llm::StreamResult, AppError> chat(std::string_view, std::string_view model,
                                                  std::string_view, std::vector<nlohmann::json>,
                                                  float, llm::Provider,
                                                  const CancelToken&) const override {
    ++summaries_;
    llm::StreamResult r;
    r.content = "the dropped part, summarised";
    r.model = std::string(model);
    return r;
  }

 private:
  static llm::StreamResult partial(std::string content, std::string_view model) {
    llm::StreamResult r;
    r.content = std::move(content);
    r.model = std::string(model);
    return r;
  }

  std::shared_ptr<RecordingClock> clock_;
  mutable std::mutex mutex_;
  mutable std::deque<Step> steps_;
  mutable std::vector<Seen> seen_;
  mutable std::atomic<std::size_t> summaries_{0};
};

inline constexpr std::string_view kPinTool = "mcp__zorv-design__pin";

// Offers one tool; a round answers every call, as a success when `succeed`, and may take fake
// time.
class OneToolSlot final : public TurnToolSlot {
 public:
  OneToolSlot(std::shared_ptr<RecordingClock> clock, bool succeed,
              std::chrono::nanoseconds takes = {})
      : clock_(std::move(clock)), succeed_(succeed), takes_(takes) {}
  TurnTools gather(const Orchestrator&, const TurnInputs&, std::string& system) const override {
    system += "\n[page scope]";
    TurnTools t;
    t.defs.push_back(llm::ToolDef{std::string(kPinTool), "Pin an image",
                                  types::FreeJson(nlohmann::json{{"type", "object"}})});
    t.targets[std::string(kPinTool)] = McpToolTarget{"zorv-design", "builtin://zorv-design", "pin"};
    return t;
  }
  void run_round(const Orchestrator& o, ToolRoundContext& round) const override {
    if (takes_.count() > 0) clock_->advance(takes_);
    if (!succeed_) return TurnToolSlot::run_round(o, round);
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& c : round.reply.tool_calls)
      calls.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", "{}"}}}});
    round.working.push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}});
    for (const auto& c : round.reply.tool_calls) {
      round.working.push_back({{"role", "tool"}, {"tool_call_id", c.id}, {"content", "pinned 1 image"}, {"is_error", false}});
      ToolOutcome ok;
      ok.server = "zorv-design";
      ok.tool = "pin";
      ok.result = "pinned 1 image";
      round.outcomes.push_back(ok);
      ++round.counters.completed;
    }
  }

 private:
  std::shared_ptr<RecordingClock> clock_;
  bool succeed_;
  std::chrono::nanoseconds takes_;
};

// Claims: a reply saying "pinned" without a successful outcome. The check may take fake time.
class ClaimCheckLayer final : public ToolLayer {
 public:
  explicit ClaimCheckLayer(std::shared_ptr<RecordingClock> clock, std::chrono::nanoseconds takes = {})
      : clock_(std::move(clock)), takes_(takes) {}
  PartitionedSkills partition_installed(std::span<const types::InstalledSkill> skills) const override {
    return PartitionedSkills{{}, {skills.begin(), skills.end()}};
  }
  Verdict check_reply_for_request(std::string_view reply, std::span<const ToolOutcome> outcomes,
                                         std::string_view) const override {
    if (takes_.count() > 0) clock_->advance(takes_);
    const bool backed = std::ranges::any_of(outcomes, [](const auto& o) { return !o.is_error; });
    if (reply.find("pinned") == std::string_view::npos || backed) return {};
    return Verdict{{Claim{"I pinned it", "board"}}};
  }
  std::vector<nlohmann::json> correction_messages(std::string_view reply, std::span<const ToolOutcome>,
                                                  std::span<const Claim> claims) const override {
    return {nlohmann::json{{"role", "user"}, {"content", "draft: " + std::string(reply)}},
            nlohmann::json{{"role", "user"}, {"content", "claims: " + std::to_string(claims.size())}}};
  }
  std::string settle_for_request(std::string_view draft, const std::optional<std::string>& revised,
                                 std::span<const ToolOutcome>, std::string_view) const override {
    return revised ? "revised: " + *revised : "settled: " + std::string(draft);
  }

 private:
  std::shared_ptr<RecordingClock> clock_;
  std::chrono::nanoseconds takes_;
};

}  // namespace zorv::orchestrator::turn_test
