#pragma once
// The retry ladder: what a language-model call loop does after a failed call (wait and call the
// same model again, shrink the working messages once, move on to the next model, give up, or
// stop because the turn's budget is spent), with the error classification, the randomised
// waits, the shortening of a working message list and the texts of the agent's failures.
// The ladder only computes; nothing here sleeps. A RetryLadder belongs to one loop (no lock);
// the free functions are pure apart from drawing from zorv::random() and are thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv {
class AppError;
}

namespace zorv::retry {

inline constexpr std::uint32_t kMaxTransientRetries = 300;
inline constexpr std::uint32_t kTurnMaxAttempts = 300;
inline constexpr std::uint32_t kTaskTurnMaxAttempts = 600;
inline constexpr std::uint64_t kMaxRetryAfterMs = 30000;
// Messages kept by the shrink that follows a context overflow.
inline constexpr std::size_t kShrinkKeep = 8;
inline constexpr std::string_view kStoppedByUser = "stopped by user";

enum class ErrorClass { Transient, ContextOverflow, Other };

// Call the same model again after `wait_ms`; when `shrink`, first replace the working messages
// by shrink_working_messages(messages, kShrinkKeep).
struct Retry {
  std::string reason;
  std::uint64_t wait_ms = 0;
  bool shrink = false;
  bool operator==(const Retry&) const = default;
};
// Move on to the next model of the fallback chain (and reset the per-model counters).
struct NextModel {
  std::string reason;
  bool operator==(const NextModel&) const = default;
};
// End the turn with the error unchanged.
struct GiveUp {
  bool operator==(const GiveUp&) const = default;
};
// End the turn with all_models_failed_message.
struct Exhausted {
  bool operator==(const Exhausted&) const = default;
};
using NextStep = std::variant<Retry, NextModel, GiveUp, Exhausted>;

struct RetryLadder {
  std::uint32_t max_attempts = 0;       // the turn's budget of model calls
  std::uint32_t attempt = 0;            // calls made; the caller adds 1 before each call
  std::uint32_t transient_retries = 0;  // per model; the caller resets it on a switch
  std::uint32_t shrinks = 0;            // per model; the caller resets it on a switch

  // The next step after `error`; may raise `transient_retries` or `shrinks`, nothing else.
  NextStep on_error(const AppError& error);
};

// The turn's budget: kTaskTurnMaxAttempts for a task request (tasks::is_task_request),
// kTurnMaxAttempts otherwise.
std::uint32_t turn_max_attempts(std::string_view message);

ErrorClass classify(const AppError& error);

// The wait before retry number `retry` (0 before the first): base min(500 × 4^retry, 2000)
// plus a random jitter below a quarter of the base.
std::uint64_t wait_with_jitter_ms(std::uint32_t retry);

// The last `keep` messages (provider request form: objects with a "role"), started at the first
// user message among them. Nothing when `keep` is 0 or the list is not longer than `keep`.
// A tool result is never kept without the assistant message whose call it answers (a "tool"
// message, or a user message carrying "tool_result" blocks): when no user message can start
// the list, it starts at the last message that is not a tool result, and when every kept
// message is a tool result the answer is nothing. The input is not changed.
std::optional<std::vector<nlohmann::json>> shrink_working_messages(
    std::span<const nlohmann::json> messages, std::size_t keep);
std::optional<std::vector<nlohmann::ordered_json>> shrink_working_messages(
    std::span<const nlohmann::ordered_json> messages, std::size_t keep);

// "All models failed after {attempts} attempts. Last error: {last_error}"
std::string all_models_failed_message(std::uint32_t attempts, std::string_view last_error);

// The text followed by two line feeds and the recovery advice, unless the text already says it
// is recoverable or not to retry, or reports a scope, a user's refusal or a security block.
std::string recoverable_tool_error(std::string_view text);

}  // namespace zorv::retry
