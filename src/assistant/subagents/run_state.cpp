#include "subagents/run_state.hpp"

#include <utility>

#include "core/text.hpp"

namespace zorv::subagents {

namespace {

std::string worse_status(std::string_view a, std::string_view b) {
  if (a == "cancelled" || b == "cancelled") return "cancelled";
  if (a == "error" || b == "error") return "error";
  return "done";
}

}  // namespace

void AgentRunState::absorb(AgentReport report, std::uint64_t run_elapsed_ms) {
  // Unsigned arithmetic: a counter past 2^32 - 1 wraps, as the report's own counters do.
  rounds += report.rounds;
  writes += report.writes;
  tool_calls += report.tool_calls;
  tools_ok += report.tools_ok;
  created.merge(report.created);
  touched.merge(report.touched);
  loop_stopped = loop_stopped || report.loop_stopped;
  elapsed_ms += run_elapsed_ms;
  const std::string_view trimmed = text::trim(report.summary);
  if (!trimmed.empty()) summary = std::string(trimmed);
  status = worse_status(status, report.status);
  reported = true;
}

AgentReport AgentRunState::final_report() const {
  AgentReport out;
  out.status = status;
  out.summary = summary.empty() ? std::string("Done.") : summary;
  out.created = created;
  out.touched = touched;
  out.rounds = rounds;
  out.writes = writes;
  out.tool_calls = tool_calls;
  out.tools_ok = tools_ok;
  out.loop_stopped = loop_stopped;
  return out;
}

NarrationSink::NarrationSink() : last_flush_(clock().now_mono()) {}

std::optional<std::string> NarrationSink::push(std::string_view piece) {
  buffer_.append(piece);
  buffer_chars_ += text::char_count(piece);
  if (buffer_.empty()) return std::nullopt;
  const MonoTime now = clock().now_mono();
  if (buffer_chars_ > kNarrationBatchChars || now - last_flush_ >= kNarrationInterval) {
    return take(now);
  }
  return std::nullopt;
}

std::optional<std::string> NarrationSink::take_rest() {
  if (buffer_.empty()) return std::nullopt;
  return take(clock().now_mono());
}

std::string NarrationSink::take(MonoTime now) {
  last_flush_ = now;
  buffer_chars_ = 0;
  // The moved-from buffer keeps no capacity, so the next batch grows a fresh one; reserving
  // here keeps the streaming callback from reallocating on every small delta.
  std::string out = std::exchange(buffer_, std::string());
  buffer_.reserve(out.capacity());
  return out;
}

std::string with_verification_line(std::string_view text, std::string_view line) {
  const std::size_t used = text::char_count(line) + 2;
  const std::size_t budget = used >= kVerifiedReportChars ? 0 : kVerifiedReportChars - used;
  // With no room left an ellipsis alone would stand for the whole report; the line goes alone.
  const std::string head =
      budget == 0 ? std::string() : summarize_text(text::trim_end(text), budget);
  if (head.empty()) return std::string(line);
  std::string out;
  out.reserve(head.size() + 1 + line.size());
  out.append(head).append("\n").append(line);
  return out;
}

}  // namespace zorv::subagents
