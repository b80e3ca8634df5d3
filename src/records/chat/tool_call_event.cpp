/*
 * Builds the event that shows a tool call's progress and keeps a list with one entry per call id.
 * A started and a finished event share the same base from the call's facts, so the finished one is
 * complete and can replace the started one whole. Long texts are carried twice, as a short summary
 * and as a bounded full text, with a flag when a full text was cut.
 */
#include "chat/tool_call_event.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace zorv::chat {

BoundedText bound_full_text(std::string_view text) {
  if (text.size() <= kFullPayloadBytes) return {std::string(text), false};
  return {text::truncate_bytes_with_ellipsis(text, kFullPayloadBytes), true};
}

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  // A negative span would wrap to a huge number in the unsigned result. Fractions are dropped:
  // 1,999,999 ns gives 1.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

namespace {

// Reports the cut through args_cut instead of setting the flag, so that the finished event can
// combine it with the cut of the result.
ToolCallEvent base_event(const ToolCallFacts& call, bool& args_cut) {
  ToolCallEvent e;
  e.id = call.id;
  e.server = call.server;
  e.tool = call.tool;
  e.args_summary = text::truncate_chars_with_ellipsis(call.args_text, kArgsSummaryChars);
  e.round = call.round;
  BoundedText args = bound_full_text(call.args_text);
  e.args_full = std::move(args.text);
  args_cut = args.cut;
  return e;
}

}  // namespace

ToolCallEvent tool_call_started(const ToolCallFacts& call) {
  bool args_cut = false;
  ToolCallEvent e = base_event(call, args_cut);
  e.status = "started";
  if (args_cut) e.payload_truncated = true;
  return e;
}

ToolCallEvent tool_call_finished(const ToolCallFacts& call, std::string_view result_text,
                                 bool is_error, bool replayed, std::chrono::nanoseconds elapsed) {
  bool args_cut = false;
  ToolCallEvent e = base_event(call, args_cut);
  e.status = is_error ? "error" : "done";
  e.duration_ms = whole_millis(elapsed);
  std::string result;
  // The prefix goes in before both cuts, so it shows in the summary and the full text and counts
  // towards their limits.
  if (replayed) result = kReplayedPrefix;
  result += result_text;
  e.result_summary = text::truncate_chars_with_ellipsis(result, kResultSummaryChars);
  BoundedText full = bound_full_text(result);
  e.result_full = std::move(full.text);
  if (args_cut || full.cut) e.payload_truncated = true;
  return e;
}

void upsert_tool_call(std::vector<ToolCallEvent>& list, const ToolCallEvent& event) {
  for (ToolCallEvent& entry : list) {
    if (entry.id == event.id) {
      entry = event;
      return;
    }
  }
  list.push_back(event);
}

void upsert_tool_call(std::vector<ToolCallEvent>& list,
                      std::unordered_map<std::string, std::size_t>& positions,
                      const ToolCallEvent& event) {
  // The map holds each id's index in the list. With two entries a new id is given 2, exactly where
  // push_back then puts it. Erasing, reordering or appending entries without updating the map
  // would break this.
  const auto [at, added] = positions.try_emplace(event.id, list.size());
  if (added) list.push_back(event);
  else list[at->second] = event;
}

nlohmann::json tool_call_payload(std::string_view workspace_id,
                                 const std::optional<std::string>& request_id,
                                 const ToolCallEvent& event) {
  nlohmann::json payload = nlohmann::json::object();
  payload["workspaceId"] = workspace_id;
  payload["requestId"] = request_id ? nlohmann::json(*request_id) : nlohmann::json(nullptr);
  payload["call"] = json::to_value(event);
  return payload;
}

}  // namespace zorv::chat
