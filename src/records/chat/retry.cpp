/*
 * Decides what follows a failed model call and words the failures. RetryLadder::on_error sorts the
 * error with classify, then answers with a retry, a change of model or an end, counting transient
 * retries and the one shrink in its own members. shrink_working_messages cuts a conversation down
 * to a recent tail for a shorter request. The other public functions give waits, attempt limits
 * and error texts, and keep no counts.
 */
#include "chat/retry.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "tasks/task_request.hpp"

namespace zorv::retry {

namespace {

constexpr std::uint64_t kFirstBackoffMs = 500;
constexpr std::uint64_t kMaxBackoffMs = 2000;

// min(500 × 4^min(n, 15), 2000): 4^15 × 500 still fits easily in 64 bits.
std::uint64_t backoff_base(std::uint32_t n) {
  // The cap keeps the shift at 30 bits or less. n = 0 gives 500, n = 1 gives 2000, and n = 2 gives
  // 8000, cut to 2000.
  const std::uint32_t e = std::min<std::uint32_t>(n, 15);
  return std::min(kFirstBackoffMs << (2 * e), kMaxBackoffMs);
}

// `base` plus floor(r × (base / 4)) for r uniform in [0, 1) with 53 random bits.
std::uint64_t with_jitter(std::uint64_t base) {
  const std::uint64_t q = base / 4;
  const double r = static_cast<double>(zorv::random().next_u64() >> 11) * 0x1p-53;
  // A base of 500 has q = 125 and ends between 500 and 624; a base below 4 has q = 0 and gets no
  // jitter.
  auto jitter = static_cast<std::uint64_t>(std::min(1.0, r) * static_cast<double>(q));
  // For a q beyond 2^53 the product can round up to q itself.
  if (q > 0 && jitter >= q) jitter = q - 1;
  return base + jitter;
}

// Matched against lowercased text, so an entry with a capital letter would never match.
constexpr std::array<std::string_view, 15> kOverflowPhrases = {
    "context length",    "context window",     "context_length",       "maximum context",
    "too many tokens",   "prompt is too long", "prompt too long",      "reduce the length",
    "input is too long", "context size",       "token limit",          "maximum tokens",
    "max tokens",        "length of the prompt", "reduce your request"};
constexpr std::array<std::string_view, 5> kTokenQualifiers = {"exceed", "limit", "maximum",
                                                              "too long", "too many"};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A listed phrase is enough on its own; otherwise the text must hold "token" and a qualifier, so
// "Token count exceeds 8000" matches through "exceed" while "invalid token" does not.
bool mentions_context_overflow(std::string_view response_text) {
  const std::string t = text::to_ascii_lowercase(response_text);
  for (std::string_view p : kOverflowPhrases) {
    if (contains(t, p)) return true;
  }
  if (!contains(t, "token")) return false;
  return std::any_of(kTokenQualifiers.begin(), kTokenQualifiers.end(),
                     [&](std::string_view q) { return contains(t, q); });
}

}  // namespace

ErrorClass classify(const AppError& error) {
  if (error.is<app_error::RateLimited>() || error.is<app_error::Server>() ||
      error.is<app_error::Network>() || error.is<app_error::Stream>()) {
    return ErrorClass::Transient;
  }
  if (const auto* c = error.get<app_error::Client>()) {
    // Status 400 also covers plain bad requests, so the text decides; an overflow phrase under
    // another client status stays Other.
    if ((c->status == 400 || c->status == 413) && mentions_context_overflow(c->text)) {
      return ErrorClass::ContextOverflow;
    }
  }
  return ErrorClass::Other;
}

NextStep RetryLadder::on_error(const AppError& error) {
  std::string reason = error.message();
  // Checked before the limit and the class, so a stop by the user ends the turn even when the
  // error looks transient.
  if (contains(reason, kStoppedByUser)) return GiveUp{};
  // This method reads attempt but never raises it, so the caller must count.
  if (attempt >= max_attempts) return Exhausted{};
  switch (classify(error)) {
    case ErrorClass::Transient: {
      if (transient_retries >= kMaxTransientRetries) return NextModel{std::move(reason)};
      const std::uint32_t n = transient_retries++;
      std::uint64_t base = backoff_base(n);
      if (const auto* rl = error.get<app_error::RateLimited>(); rl && rl->retry_after_ms) {
        // The server's wait replaces the backoff, and jitter comes on top of the cap, so the
        // result can exceed kMaxRetryAfterMs by just under a quarter.
        base = std::min(*rl->retry_after_ms, kMaxRetryAfterMs);
      }
      return Retry{std::move(reason), with_jitter(base), false};
    }
    case ErrorClass::ContextOverflow:
      // One shrink per ladder, retried without a wait; a further overflow moves to the next model.
      if (shrinks == 0) {
        shrinks = 1;
        return Retry{std::move(reason), 0, true};
      }
      return NextModel{std::move(reason)};
    case ErrorClass::Other:
      break;
  }
  // A 403 or 404 can be tied to one model, so another is tried; what else reaches this point gives
  // up.
  if (const auto* c = error.get<app_error::Client>(); c && (c->status == 403 || c->status == 404)) {
    return NextModel{std::move(reason)};
  }
  return GiveUp{};
}

std::uint32_t turn_max_attempts(std::string_view message) {
  return tasks::is_task_request(message) ? kTaskTurnMaxAttempts : kTurnMaxAttempts;
}

std::uint64_t wait_with_jitter_ms(std::uint32_t retry) { return with_jitter(backoff_base(retry)); }

namespace {

template <class J> bool has_role(const J& m, std::string_view role) {
  if (!m.is_object()) return false;
  auto it = m.find("role");
  return it != m.end() && it->is_string() && it->template get_ref<const std::string&>() == role;
}

// A message that answers an assistant's tool call: a "tool" message, or a user message whose
// content blocks include a "tool_result".
template <class J> bool is_tool_result(const J& m) {
  if (has_role(m, "tool")) return true;
  if (!has_role(m, "user")) return false;
  auto content = m.find("content");
  if (content == m.end() || !content->is_array()) return false;
  return std::any_of(content->begin(), content->end(), [](const J& block) {
    if (!block.is_object()) return false;
    auto type = block.find("type");
    return type != block.end() && type->is_string() &&
           type->template get_ref<const std::string&>() == "tool_result";
  });
}

// Keeps at most the last `keep` messages. With ten messages and keep = 4 the search starts at
// index 6; if the first real user message there is at 8, messages 8 and 9 remain. Nothing is
// returned when keep is 0, when the list already fits, or when the whole window is tool results,
// since such a tail would answer a call that was cut away.
template <class J>
std::optional<std::vector<J>> shrink(std::span<const J> messages, std::size_t keep) {
  const std::size_t n = messages.size();
  if (keep == 0 || n <= keep) return std::nullopt;
  const std::size_t first = n - keep;
  auto copy_from = [&](std::size_t start) {
    return std::vector<J>(messages.begin() + static_cast<std::ptrdiff_t>(start), messages.end());
  };
  for (std::size_t i = first; i < n; ++i) {
    if (has_role(messages[i], "user") && !is_tool_result(messages[i])) return copy_from(i);
  }
  // No user message to start from: the shortest tail that does not open with a tool result.
  for (std::size_t i = n; i-- > first;) {
    if (!is_tool_result(messages[i])) return copy_from(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<nlohmann::json>> shrink_working_messages(
    std::span<const nlohmann::json> messages, std::size_t keep) {
  return shrink(messages, keep);
}

std::optional<std::vector<nlohmann::ordered_json>> shrink_working_messages(
    std::span<const nlohmann::ordered_json> messages, std::size_t keep) {
  return shrink(messages, keep);
}

std::string all_models_failed_message(std::uint32_t attempts, std::string_view last_error) {
  return fmt::format("All models failed after {} attempts. Last error: {}", attempts, last_error);
}

namespace {

constexpr std::string_view kRecoveryAdvice =
    "This is recoverable. Try a different argument, another tool, search_registry / list_skills "
    "/ list_plugins / get_skill, or a smaller step. Think of a workaround. Do not stop.";

// Texts that must reach the model as they are: those that already say what to do, and those
// that report a user's refusal or a security block, which the model must not work around.
constexpr std::string_view kLeaveAsIs[] = {
    "this is recoverable", "do not retry", "outside your claim", "blocked by the scope policy",
    // a user's refusal
    "has not approved", "has not been approved", "approval is not widened", "request from you",
    "stopped by user", "denied by the user", "declined by the user", "rejected by the user",
    "refused by the user", "user denied", "user declined", "user rejected", "user refused",
    // security blocks: the deny list, the protected app data, refused command shapes
    "deny list", "zorv's own app data", "was refused because"};

}  // namespace

std::string recoverable_tool_error(std::string_view text) {
  // The lowercased copy serves matching alone; the text goes out with its own capitals. The added
  // advice holds the first marker, so passing a result through again adds nothing.
  const std::string lower = text::to_ascii_lowercase(text);
  for (std::string_view marker : kLeaveAsIs) {
    if (contains(lower, marker)) return std::string(text);
  }
  std::string out(text);
  out += "\n\n";
  out += kRecoveryAdvice;
  return out;
}

}  // namespace zorv::retry
