/*
 * Builds the texts and records that tell a user which model answered a chat turn and why it
 * changed. The reason functions give plain strings, the event functions fill a RetryEvent for a
 * wait, a shrink or a switch, and the payload functions wrap either record with its workspace and
 * request ids. Nothing is kept between calls, so attempt counts and chain positions must come from
 * the caller.
 */
#include "chat/routing.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace zorv::chat {

// The error text goes in uncut, unlike the ladder reasons in the retry events below.
std::string fallback_routing_reason(std::uint32_t attempts_used, std::uint32_t max_attempts,
                                    std::string_view error_text) {
  return fmt::format("Fallback from failed model (attempt {}/{}): {}", attempts_used,
                     max_attempts, error_text);
}

std::string final_routing_reason(std::string_view router_reason, std::size_t chain_position,
                                 std::uint32_t attempts_used, std::uint32_t max_attempts) {
  // A switch outranks a mere retry, and the router's reason is then dropped: position 1 with 5 of
  // 300 attempts gives "Succeeded on fallback 1 (attempt 5/300)", though attempts_used is also
  // above 1.
  if (chain_position > 0) {
    return fmt::format("Succeeded on fallback {} (attempt {}/{})", chain_position, attempts_used,
                       max_attempts);
  }
  if (attempts_used > 1) {
    return fmt::format("{}: succeeded on attempt {}/{}", router_reason, attempts_used,
                       max_attempts);
  }
  return std::string(router_reason);
}

RetryEvent same_model_retry_event(std::uint32_t attempt, std::uint32_t max_attempts,
                                  std::string model, std::string_view ladder_reason,
                                  std::uint64_t wait_ms, bool shrink) {
  return RetryEvent{attempt,
                    max_attempts,
                    std::move(model),
                    shrink ? "context-shrink" : "backoff",
                    text::truncate_chars_with_ellipsis(ladder_reason, kRetryReasonChars),
                    wait_ms};
}

RetryEvent circuit_open_retry_event(std::uint32_t attempt, std::uint32_t max_attempts,
                                    std::string next_model) {
  // The text must be finished before the return statement moves next_model away. Wait is 0 because
  // a switch has no backoff.
  std::string reason =
      fmt::format("circuit open: {} consecutive failures with no stream events: switching to {}",
                  kCircuitOpenFailures, next_model);
  return RetryEvent{attempt, max_attempts, std::move(next_model), "fallback", std::move(reason), 0};
}

RetryEvent fallback_retry_event(std::uint32_t attempt, std::uint32_t max_attempts,
                                std::string next_model, std::string_view ladder_reason) {
  // Only the ladder's reason is cut, so the model name and the fixed words come on top of
  // kSwitchReasonChars.
  std::string reason =
      fmt::format("switching to {} after {}", next_model,
                  text::truncate_chars_with_ellipsis(ladder_reason, kSwitchReasonChars));
  return RetryEvent{attempt, max_attempts, std::move(next_model), "fallback", std::move(reason), 0};
}

namespace {

nlohmann::json payload(std::string_view workspace_id, const std::optional<std::string>& request_id,
                       const char* member, nlohmann::json record) {
  nlohmann::json p = nlohmann::json::object();
  p["workspaceId"] = workspace_id;
  // The key stays present as null when there is no request id, so readers find the same three keys
  // in each payload.
  p["requestId"] = request_id ? nlohmann::json(*request_id) : nlohmann::json(nullptr);
  p[member] = std::move(record);
  return p;
}

}  // namespace

nlohmann::json routing_payload(std::string_view workspace_id,
                               const std::optional<std::string>& request_id,
                               const RoutingInfo& routing) {
  return payload(workspace_id, request_id, "routing", json::to_value(routing));
}

nlohmann::json retry_payload(std::string_view workspace_id,
                             const std::optional<std::string>& request_id,
                             const RetryEvent& event) {
  return payload(workspace_id, request_id, "retry", json::to_value(event));
}

}  // namespace zorv::chat
