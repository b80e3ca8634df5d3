#pragma once
// The sinks of a scheduled (unattended) agent turn: the streamed reply's content goes to the
// fire's output buffer, each tool-call event to the scheduler's event list (one entry per call),
// with a line in the output for each finished call that the outcome summary counts. Routing and
// retry notices go nowhere. The buffers are shared with the scheduler; each has its own lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "chat/tool_call_event.hpp"
#include "orchestrator/turn.hpp"

namespace zorv::agent {

inline constexpr std::size_t kFireOutputBytes = 65536;

// The text of one fire: at most the last 65,536 bytes, cut at a character boundary.
class FireOutput {
 public:
  void append(std::string_view text);
  std::string text() const;
  std::uint64_t dropped_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::uint64_t dropped_ = 0;
};

struct FireEvents {
  std::mutex mutex;
  std::vector<chat::ToolCallEvent> events;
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

}  // namespace zorv::agent
