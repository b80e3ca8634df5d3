#pragma once
// Message: one entry of a chat conversation (a request, a reply or a system notice) with what
// its turn recorded: reasoning, model, plan, token counts, latency, routing, tool calls and the
// tool-outcome summary. Its one JSON form is shared by thread store, history files, turn
// recovery and command results; equal messages give identical compact bytes.
// A plain value that owns its texts and lists.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/plan.hpp"
#include "chat/routing.hpp"
#include "chat/tool_call_event.hpp"
#include "chat/tool_outcome.hpp"
#include "json/json.hpp"

namespace zorv::chat {

struct Message {
  std::string id;
  std::string role;  // free text; the system uses "user", "assistant" and "system"
  std::string content;
  std::optional<std::string> reasoning;
  std::vector<std::string> images;
  std::optional<std::string> model;
  std::string timestamp;
  std::optional<std::vector<PlanStep>> plan;
  std::optional<std::uint32_t> tokens_in;
  std::optional<std::uint32_t> tokens_out;
  std::optional<std::uint64_t> latency_ms;
  std::optional<RoutingInfo> routing;
  std::optional<bool> failed;
  std::optional<std::vector<ToolCallEvent>> tool_calls;
  // Read tolerantly: a value that is not a valid summary leaves it absent without an error.
  TolerantToolOutcomes tool_outcomes;
  bool operator==(const Message&) const = default;
};

}  // namespace zorv::chat

template <> struct zorv::json::Describe<zorv::chat::Message> {
  using M = zorv::chat::Message;
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &M::id), field("role", &M::role), field("content", &M::content),
      field("reasoning", &M::reasoning),
      // A missing key is an empty list; the array form must still hold it.
      field("images", &M::images, KeyDefault()), field("model", &M::model),
      field("timestamp", &M::timestamp), field("plan", &M::plan),
      field("tokens_in", &M::tokens_in), field("tokens_out", &M::tokens_out),
      field("latency_ms", &M::latency_ms), field("routing", &M::routing),
      field("failed", &M::failed, Default(), OmitWhenAbsent()),
      field("tool_calls", &M::tool_calls, Default(), OmitWhenAbsent()),
      field("tool_outcomes", &M::tool_outcomes, Default(),
            OmitWhen([](const zorv::chat::TolerantToolOutcomes& v) { return !v.has_value(); })));
};
