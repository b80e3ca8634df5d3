#pragma once
// The tool-outcome summary a chat message may carry: per-category counts of a turn's tool calls,
// bounded in size. Its reader is strict (every key required, no other key allowed); messages read
// it tolerantly through `validated`, so a bad summary costs only that field.
// Plain values; all functions are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/tool_call_event.hpp"
#include "json/json.hpp"

namespace zorv::chat {

enum class ToolOperationCategory {
  Explore,
  Board,
  Looks,
  Shotlist,
  Client,
  Research,
  Media,
  Shell,
  Agent,
  Other,
};

struct ToolOperationOutcome {
  ToolOperationCategory category = ToolOperationCategory::Other;
  std::uint32_t attempted = 0;
  std::uint32_t succeeded = 0;
  std::uint32_t failed = 0;
  bool operator==(const ToolOperationOutcome&) const = default;
};

struct ToolOutcomeSummary {
  std::uint8_t version = 0;
  std::uint32_t attempted = 0;
  std::uint32_t succeeded = 0;
  std::uint32_t failed = 0;
  std::vector<ToolOperationOutcome> operations;

  // Version 1, at most 10 operations with distinct categories, every count within 1..65535
  // attempts, per-entry succeeded + failed not above attempted, totals equal to the sums.
  bool is_valid() const;
  bool operator==(const ToolOutcomeSummary&) const = default;

  // The summary of a turn's tool-call events: one count per call (events of one call merge by
  // round and id; an empty id never merges), by category, in category order. Nothing for an
  // empty list or one of more than 65,535 events.
  static std::optional<ToolOutcomeSummary> from_calls(const std::vector<ToolCallEvent>& calls);
};

inline constexpr std::uint8_t kToolOutcomeVersion = 1;
inline constexpr std::size_t kMaxToolOperations = 10;
inline constexpr std::uint32_t kMaxToolOutcomeAttempts = 65535;

// The call's effective status: "done" becomes "error" when its result reports a failure;
// every other status is returned unchanged.
std::string outcome_status(const ToolCallEvent& call);
// Whether a tool result reports a failure: inspect(value, 3).
bool result_is_failure(const nlohmann::json& value);
// The failure markers of one JSON value, descending `depth` levels into `structuredContent`
// and into JSON held in the `text` of `content` elements.
bool inspect(const nlohmann::json& value, unsigned depth);
// Whether a text begins (after white space, ASCII case ignored) with "error:", "tool error:" or
// the phrase "failed to" ending at a word boundary.
bool text_reports_failure(std::string_view text);
// The summary of a stored message object: for an assistant message, that of its stored calls
// when they give one, else its stored summary when valid.
std::optional<ToolOutcomeSummary> from_stored(const nlohmann::json& message);

// The summary when `value` reads as one and is valid; nothing otherwise (no error, no log).
std::optional<ToolOutcomeSummary> validated(const nlohmann::json& value);

// The tolerant field reader: takes one JSON value of any kind at the reader's position (only
// malformed JSON fails, as anywhere) and returns `validated` of it.
std::optional<ToolOutcomeSummary> deserialize_optional(json::Reader& r);

// A std::optional<ToolOutcomeSummary> whose JSON reader is `deserialize_optional`: the type of a
// message's `tool_outcomes` field. Use it as the optional it is.
class TolerantToolOutcomes : public std::optional<ToolOutcomeSummary> {
 public:
  using std::optional<ToolOutcomeSummary>::optional;
  using std::optional<ToolOutcomeSummary>::operator=;
  TolerantToolOutcomes() = default;
  TolerantToolOutcomes(std::optional<ToolOutcomeSummary> v)  // NOLINT(google-explicit-constructor)
      : std::optional<ToolOutcomeSummary>(std::move(v)) {}
  friend bool operator==(const TolerantToolOutcomes& a, const TolerantToolOutcomes& b) {
    return static_cast<const std::optional<ToolOutcomeSummary>&>(a) ==
           static_cast<const std::optional<ToolOutcomeSummary>&>(b);
  }
};

}  // namespace zorv::chat

template <> struct zorv::json::Describe<zorv::chat::ToolOperationCategory> {
  using C = zorv::chat::ToolOperationCategory;
  static constexpr std::pair<C, std::string_view> variants[] = {
      {C::Explore, "explore"}, {C::Board, "board"},     {C::Looks, "looks"},
      {C::Shotlist, "shotlist"}, {C::Client, "client"}, {C::Research, "research"},
      {C::Media, "media"},     {C::Shell, "shell"},     {C::Agent, "agent"},
      {C::Other, "other"}};
};

// Hand-written: unlike the table readers, these refuse keys they do not know.
template <> struct zorv::json::Describe<zorv::chat::ToolOperationOutcome> {
  static void read_json(Reader& r, zorv::chat::ToolOperationOutcome& out);
  static void write_json(Writer& w, const zorv::chat::ToolOperationOutcome& v);
};
template <> struct zorv::json::Describe<zorv::chat::ToolOutcomeSummary> {
  static void read_json(Reader& r, zorv::chat::ToolOutcomeSummary& out);
  static void write_json(Writer& w, const zorv::chat::ToolOutcomeSummary& v);
};
template <> struct zorv::json::Describe<zorv::chat::TolerantToolOutcomes> {
  static void read_json(Reader& r, zorv::chat::TolerantToolOutcomes& out);
  static void write_json(Writer& w, const zorv::chat::TolerantToolOutcomes& v);
};
