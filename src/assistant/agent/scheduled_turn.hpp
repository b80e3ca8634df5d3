#pragma once
// A scheduled (unattended) agent turn: the fire preamble and the turn's base system prompt, the
// sinks (the streamed reply's content goes to the fire's output buffer, each tool-call event to
// the scheduler's event list, one entry per call, with a line in the output for each finished
// call that the outcome summary counts; routing and retry notices go nowhere), and the run of
// one turn from a job under the fire's time limit. The buffers are shared with the scheduler;
// each has its own lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/tool_call_event.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "orchestrator/turn.hpp"
#include "types/settings.hpp"

namespace zorv::agent {

inline constexpr std::size_t kFireOutputBytes = 65536;

// What a reader sees of a fire's output at one moment, copied under its lock.
struct FireOutputState {
  std::uint64_t dropped_bytes = 0;
  std::string text;
  std::optional<std::string> exit;  // present exactly when the fire has ended
};

// The text of one fire: at most the last 65,536 bytes, cut at a character boundary; and its end
// mark. Thread-safe: every member takes the output's one lock, briefly.
class FireOutput {
 public:
  void append(std::string_view text);
  std::string text() const;
  std::uint64_t dropped_bytes() const;
  // Marks the fire ended: `exit` ("ok" or "error: " and the error's text) and the finished flag
  // are set together, so that no reader sees one without the other. The first mark stays.
  void finish(std::string exit);
  bool finished() const;
  FireOutputState state() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::uint64_t dropped_ = 0;
  std::optional<std::string> exit_;
};

struct FireEvents {
  std::mutex mutex;
  std::vector<chat::ToolCallEvent> events;
  std::unordered_map<std::string, std::size_t> positions;  // of each call id in `events`
};

// What the outcome summary counts of one event (default: the chat store's tool-outcome summary
// of that one event).
struct EventCount {
  bool failed = false;
  bool succeeded = false;
};
using EventSummary = std::function<EventCount(const chat::ToolCallEvent&)>;

inline constexpr std::string_view kActionFailedLine = "\nAn action could not finish.\n";
inline constexpr std::string_view kActionDoneLine = "\nCompleted an action.\n";

orchestrator::TurnSinks scheduled_turn_sinks(std::shared_ptr<FireOutput> output,
                                             std::shared_ptr<FireEvents> events,
                                             EventSummary summary = {});

// ---- the fire's turn

// What the scheduler knows of the job a fire runs.
struct FireJob {
  std::string id;
  std::string name;
  std::string schedule;  // the schedule in words
  std::string prompt;
  std::string scope_id;
};

// Consecutive failed fires after which the scheduler disables a job.
inline constexpr std::uint32_t kAutoDisableFailures = 5;
// The whole fire, turn included, ends after this long.
inline constexpr std::chrono::seconds kFireLimit{1800};
inline constexpr std::string_view kFireLimitText = "fire exceeded the 30-minute limit and was ended";

// The "[Cron runtime context]" block: the job, its schedule, the fire instant (UTC, to the
// second) and the fire id, and what an unattended turn must know. No line feed at the end.
std::string build_fire_preamble(const FireJob& job, std::string_view fire_id, SystemTime fired_at);

// The turn's base system prompt: the custom prompt as it stands (nothing when unset), two line
// feeds and the preamble. Never blank, so the master prompt is not used.
std::string scheduled_base_prompt(const std::optional<std::string>& custom_system_prompt,
                                  std::string_view preamble);

struct ScheduledTurnRequest {
  FireJob job;
  std::string fire_id;
  std::string preamble;
  types::Settings settings;  // the defaults when the settings could not be read
  std::string key;           // the active provider's key ("" for the hosted proxy)
  std::shared_ptr<FireOutput> output;
  std::shared_ptr<FireEvents> events;
  llm::StopFlag stop;  // the fire's stop flag; may be null
};

// The turn's inputs: the job's prompt as the message (no history, no images), its scope, the
// hook context (turn key "cron-{fire id}", base payload cron_job_id, fire_id and scope_id; kind
// legacy, no user request), the settings' skills, models, role, language, temperature and web
// tools, and the base system prompt above.
orchestrator::TurnInputs scheduled_turn_inputs(const ScheduledTurnRequest& request);

// Runs the fire's turn on the calling thread and returns the turn's result or error. The turn is
// a running turn of the current account generation for its whole run. When kFireLimit (clock
// time from this call) passes first, the turn is abandoned at its next wait: its running tool
// calls are cancelled (finished ones keep their ledger rows) and the answer is the stream error
// kFireLimitText. An account transition abandons it the same way; the answer is then the account
// boundary's refusal (the fire was cancelled, not failed). Blocks; the output and event list
// that the request shares outlive the call. The stop flag ends the turn as the user's stop does.
std::expected<orchestrator::TurnResult, AppError> run_scheduled_turn(
    const orchestrator::Orchestrator& orchestrator, const ScheduledTurnRequest& request);

}  // namespace zorv::agent
