// The scheduled turn's sinks and the fire output.
#include "agent/scheduled_turn.hpp"

#include <utility>

#include "chat/tool_outcome.hpp"
#include "llm/stream.hpp"

namespace zorv::agent {

void FireOutput::append(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_ += text;
  if (text_.size() <= kFireOutputBytes) return;
  // Drops the oldest bytes and keeps the tail. If 3 bytes are over the limit and byte 3 is the
  // second half of a two-byte character, the cut moves to 4.
  std::size_t cut = text_.size() - kFireOutputBytes;
  // Forward to the next character start so that no character is split.
  while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0U) == 0x80U) ++cut;
  // Counts the moved cut, so dropped bytes plus kept bytes equal the bytes appended.
  dropped_ += cut;
  text_.erase(0, cut);
}

std::string FireOutput::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::uint64_t FireOutput::dropped_bytes() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

namespace {

// What the chat store's outcome summary counts of this one event.
EventCount outcome_count(const chat::ToolCallEvent& event) {
  const auto summary = chat::ToolOutcomeSummary::from_calls({event});
  // An event without a summary counts as neither failed nor succeeded.
  if (!summary) return {};
  return {summary->failed > 0, summary->succeeded > 0};
}

}  // namespace

orchestrator::TurnSinks scheduled_turn_sinks(std::shared_ptr<FireOutput> output,
                                             std::shared_ptr<FireEvents> events,
                                             EventSummary summary) {
  orchestrator::TurnSinks sinks;
  // The sinks share ownership, so the output and events live as long as the callbacks do.
  sinks.on_chunk = [output](const llm::StreamChunk& chunk) {
    if (chunk.chunk_type == "content") output->append(chunk.content);
  };
  sinks.on_tool_event = [output, events, summary = std::move(summary)](
                            const chat::ToolCallEvent& event) {
    {
      // Released before the summary runs and the output is locked, so the two mutexes are not held
      // together here.
      std::lock_guard lock(events->mutex);
      chat::upsert_tool_call(events->events, event);
    }
    const EventCount count = summary ? summary(event) : outcome_count(event);
    // Failure wins when both are set, so an event adds at most one line.
    if (count.failed) output->append(kActionFailedLine);
    else if (count.succeeded) output->append(kActionDoneLine);
  };
  return sinks;
}

}  // namespace zorv::agent
