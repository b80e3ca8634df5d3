#pragma once
// How a chat turn chose and changed its model: RoutingInfo (sent as "chat-routing" and kept on
// the reply), RetryEvent (the "zorv://chat-retry" notice, only ever written), the reason texts
// the turn loop puts into them and the two live-event payloads.
// Plain values; all functions are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

namespace zorv::chat {

struct RoutingInfo {
  std::optional<std::string> requested_model;
  std::string routed_model;
  std::string reason;
  std::vector<std::string> fallbacks_tried;
  std::uint32_t attempts_used = 0;
  std::uint32_t max_attempts = 0;
  bool operator==(const RoutingInfo&) const = default;
};

struct RetryEvent {
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  std::string model;  // the model called next
  std::string kind;   // "backoff", "context-shrink" or "fallback"
  std::string reason;
  std::uint64_t wait_ms = 0;
  bool operator==(const RetryEvent&) const = default;
};

inline constexpr std::string_view kRoutingEventName = "chat-routing";
inline constexpr std::string_view kRetryEventName = "zorv://chat-retry";
// Failures without any stream event on one model after which the turn opens the circuit.
inline constexpr std::uint32_t kCircuitOpenFailures = 4;
inline constexpr std::size_t kRetryReasonChars = 200;
inline constexpr std::size_t kSwitchReasonChars = 160;

// "Fallback from failed model (attempt {}/{}): {}" with the display text of the error that made
// the turn leave the previous model.
std::string fallback_routing_reason(std::uint32_t attempts_used, std::uint32_t max_attempts,
                                    std::string_view error_text);

// The reason of a successful turn's final record: "Succeeded on fallback {} (attempt {}/{})"
// when the model at `chain_position` (0 for the first) answered after a switch, else
// "{router}: succeeded on attempt {}/{}" after more than one attempt, else the router's text.
std::string final_routing_reason(std::string_view router_reason, std::size_t chain_position,
                                 std::uint32_t attempts_used, std::uint32_t max_attempts);

// A retry of the same model after `wait_ms`: kind "context-shrink" when `shrink`, else
// "backoff"; the ladder's reason cut to 200 characters and "…".
RetryEvent same_model_retry_event(std::uint32_t attempt, std::uint32_t max_attempts,
                                  std::string model, std::string_view ladder_reason,
                                  std::uint64_t wait_ms, bool shrink);

// The switch to `next_model` after kCircuitOpenFailures failures without stream events:
// "circuit open: 4 consecutive failures with no stream events: switching to {next}".
RetryEvent circuit_open_retry_event(std::uint32_t attempt, std::uint32_t max_attempts,
                                    std::string next_model);

// The switch to `next_model` that the ladder asked for: "switching to {next} after {reason}"
// with the ladder's reason cut to 160 characters and "…".
RetryEvent fallback_retry_event(std::uint32_t attempt, std::uint32_t max_attempts,
                                std::string next_model, std::string_view ladder_reason);

// {"workspaceId", "requestId" (null when absent), "routing"} and the same with "retry".
nlohmann::json routing_payload(std::string_view workspace_id,
                               const std::optional<std::string>& request_id,
                               const RoutingInfo& routing);
nlohmann::json retry_payload(std::string_view workspace_id,
                             const std::optional<std::string>& request_id,
                             const RetryEvent& event);

}  // namespace zorv::chat

template <> struct zorv::json::Describe<zorv::chat::RoutingInfo> {
  using R = zorv::chat::RoutingInfo;
  static constexpr std::string_view name = "RoutingInfo";
  static constexpr auto fields = ::zorv::json::field_table(
      field("requested_model", &R::requested_model), field("routed_model", &R::routed_model),
      field("reason", &R::reason), field("fallbacks_tried", &R::fallbacks_tried),
      field("attempts_used", &R::attempts_used, Default()),
      field("max_attempts", &R::max_attempts, Default()));
};

// Written only, as a value tree (json::to_value); the table also gives a reader, which nothing
// uses.
template <> struct zorv::json::Describe<zorv::chat::RetryEvent> {
  using R = zorv::chat::RetryEvent;
  static constexpr std::string_view name = "RetryEvent";
  static constexpr auto fields = ::zorv::json::field_table(
      field("attempt", &R::attempt), field("maxAttempts", &R::max_attempts),
      field("model", &R::model), field("kind", &R::kind), field("reason", &R::reason),
      field("waitMs", &R::wait_ms));
};
