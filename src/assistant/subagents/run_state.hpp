#pragma once
// zorv::subagents run state: the report one worker run ends in, the per-agent state a design
// session folds those reports into, the buffer that batches a run's streamed prose into
// narration texts, and the report text with a verification line under a fixed size.
// Plain values without locks: a session's states belong to its driver task; a narration sink
// belongs to one run, whose owner keeps it behind a mutex of its own (the streaming callback and
// the run's loop both reach it).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "subagents/team_records.hpp"

namespace zorv::subagents {

// The outcome of one worker run.
struct AgentReport {
  std::string status;             // "done", "error" or "cancelled"
  std::string summary;            // the worker's final text or error summary
  std::set<std::string> created;  // ids of board items the run wrote
  std::set<std::string> touched;  // ids of items the run imported onto the board
  std::uint32_t rounds = 0;
  std::uint32_t writes = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t tools_ok = 0;
  bool loop_stopped = false;  // the run ended at a loop breaker
  bool operator==(const AgentReport&) const = default;
};

// One agent's state for the whole session; every report of the agent is absorbed into it.
struct AgentRunState {
  AgentSpec spec;
  std::string status = "done";  // not evidence of work until `reported`
  std::string summary;
  std::set<std::string> created;
  std::set<std::string> touched;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t rounds = 0;
  std::uint32_t writes = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t tools_ok = 0;
  bool loop_stopped = false;
  bool reported = false;
  bool started = false;  // set the first time the agent is marked running

  // Counters add (wrapping at 32 bits), sets unite, the worse status stays (cancelled, then
  // error, then done; compared by exact text), a report's trimmed non-empty summary replaces
  // the state's, and the state counts as reported from then on.
  void absorb(AgentReport report, std::uint64_t run_elapsed_ms);
  // The state as a report; an empty summary reads "Done.". Elapsed time and flags other than
  // the loop-breaker end stay behind.
  AgentReport final_report() const;
};

// Streamed prose of one run, handed out in batches: a batch is due once the buffer holds more
// than kNarrationBatchChars characters or kNarrationInterval has passed since the last batch.
class NarrationSink {
 public:
  static constexpr std::size_t kNarrationBatchChars = 199;
  static constexpr auto kNarrationInterval = std::chrono::milliseconds(100);

  // The last flush starts at the creation instant (zorv::clock()).
  NarrationSink();

  // Appends `piece`; the whole buffer when a batch is due and the buffer is not empty.
  std::optional<std::string> push(std::string_view piece);
  // Whatever is buffered, regardless of size or time (after a completion ends); none when the
  // buffer is empty, which leaves the last flush as it was.
  std::optional<std::string> take_rest();

 private:
  std::string take(MonoTime now);

  std::string buffer_;
  std::size_t buffer_chars_ = 0;
  MonoTime last_flush_;
};

// The longest text a report with its verification line may have.
inline constexpr std::size_t kVerifiedReportChars = 1500;

// The report text, right-trimmed and cut to what is left of kVerifiedReportChars after the line
// and its separator, then a line break and the line; the line alone when nothing of the text
// fits. Cuts fall between characters, never inside one.
std::string with_verification_line(std::string_view text, std::string_view line);

}  // namespace zorv::subagents
