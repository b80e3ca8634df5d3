#pragma once
// ToolCallEvent: one tool call of a chat turn as the user sees it (server, tool, cut arguments
// and result, status, duration, round), with its JSON form, the builders that fill it with the
// summary and byte-bound cuts, the rule by which a turn keeps one entry per call, and the payload
// of the live "zorv://tool-call" event.
// Plain values; all functions are pure and thread-safe (the caller locks the list it keeps).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

namespace zorv::chat {

struct ToolCallEvent {
  std::string id;
  std::string server;
  std::string tool;
  std::string args_summary;
  std::string status;  // "started", "done" or "error"
  std::optional<std::uint64_t> duration_ms;
  std::uint32_t round = 0;
  std::optional<std::string> result_summary;
  std::optional<std::string> args_full;
  std::optional<std::string> result_full;
  std::optional<bool> payload_truncated;
  bool operator==(const ToolCallEvent&) const = default;
};

inline constexpr std::string_view kToolCallEventName = "zorv://tool-call";
inline constexpr std::size_t kArgsSummaryChars = 600;
inline constexpr std::size_t kResultSummaryChars = 500;
inline constexpr std::size_t kFullPayloadBytes = 65536;
inline constexpr std::string_view kServerUnknown = "unknown";
inline constexpr std::string_view kReplayedPrefix = "replayed: true ";

// What a turn knows about one call when it makes its events. `args_text` is the argument value
// as compact JSON with credentials already masked; `server` is "unknown" (kServerUnknown) and
// `tool` the model's own name when the name is not among the turn's offered tools.
struct ToolCallFacts {
  std::string id;
  std::string server;
  std::string tool;
  std::string args_text;
  std::uint32_t round = 0;
};

// The event sent before the call runs.
ToolCallEvent tool_call_started(const ToolCallFacts& call);

// The event sent when the call's round has finished. `result_text` is the result as the model
// got it, unwrapped for display and with credentials masked; `replayed` marks a result taken
// from an earlier attempt of the turn; `elapsed` runs from queuing the call to now.
ToolCallEvent tool_call_finished(const ToolCallFacts& call, std::string_view result_text,
                                 bool is_error, bool replayed, std::chrono::nanoseconds elapsed);

// A bounded full text: unchanged up to kFullPayloadBytes bytes, else cut at a character
// boundary at or below that byte and followed by "…". `cut` tells whether it was cut.
struct BoundedText {
  std::string text;
  bool cut = false;
};
BoundedText bound_full_text(std::string_view text);

// Whole milliseconds of `d`, rounded down; 0 for a negative duration.
std::uint64_t whole_millis(std::chrono::nanoseconds d);

// The turn's list: replaces the first entry with the same id in place, otherwise appends.
void upsert_tool_call(std::vector<ToolCallEvent>& list, const ToolCallEvent& event);
// The same in one lookup, whatever the list's length: `positions` holds the place of each id in
// `list`, kept by this function, so the list changes only through it.
void upsert_tool_call(std::vector<ToolCallEvent>& list,
                      std::unordered_map<std::string, std::size_t>& positions,
                      const ToolCallEvent& event);

// {"workspaceId", "requestId" (null when absent), "call"} as a value tree.
nlohmann::json tool_call_payload(std::string_view workspace_id,
                                 const std::optional<std::string>& request_id,
                                 const ToolCallEvent& event);

}  // namespace zorv::chat

template <> struct zorv::json::Describe<zorv::chat::ToolCallEvent> {
  using E = zorv::chat::ToolCallEvent;
  static constexpr std::string_view name = "ToolCallEvent";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &E::id), field("server", &E::server), field("tool", &E::tool),
      field("argsSummary", &E::args_summary), field("status", &E::status),
      field("durationMs", &E::duration_ms, Default(), OmitWhenAbsent()),
      field("round", &E::round),
      field("resultSummary", &E::result_summary, Default(), OmitWhenAbsent()),
      field("argsFull", &E::args_full, Default(), OmitWhenAbsent()),
      field("resultFull", &E::result_full, Default(), OmitWhenAbsent()),
      field("payloadTruncated", &E::payload_truncated, Default(), OmitWhenAbsent()));
};
