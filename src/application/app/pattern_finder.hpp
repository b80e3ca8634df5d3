#pragma once
// The cross-client pattern finder of the home chat: gathers the memory items of the
// organisation's clients that share their memory, asks a small model for creative patterns that
// recur across them, and stores at most six pattern lines in the home pattern cache (served for
// 12 hours). The chat turn calls it for a home chat without a focus.
//
// Runs on the calling thread and blocks it for the model call; no account write is held across
// the call: each fence admits the turn again (begin_chat_turn) and releases the write at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::memory {
class MemoryEngine;
}

namespace zorv::app {

inline constexpr std::string_view kPatternModel = "zhipu/glm-5.3-flash";
inline constexpr std::string_view kPatternSystemPrompt =
    "Find recurring creative direction patterns across multiple clients. Return JSON array of "
    "{pattern, frequency, clients}.";
inline constexpr std::string_view kPatternUserPrefix =
    "Find patterns that appear across multiple clients:\n\n";
inline constexpr float kPatternTemperature = 0.3F;
inline constexpr std::size_t kPatternMinItems = 10;
inline constexpr std::size_t kPatternMaxLines = 6;

// The pattern lines of a reply's parsed JSON array, in array order, at most six; each line has
// its control characters replaced by spaces.
std::vector<std::string> pattern_lines(const nlohmann::json& reply_array);

// Does nothing when the cache holds fresh patterns. Otherwise refreshes it, for `org_id` (the
// request's), fencing with `expected_generation`, calling the model of `engine`'s client with
// `api_key`. A read or model failure ends it without writing; the only error answered is a
// fence's admission refusal, which fails the turn. `cancel` (the turn's) ends the model call.
[[nodiscard]] std::expected<void, AppError> refresh_cross_client_patterns(
    const std::optional<std::string>& org_id, std::uint64_t expected_generation,
    std::string_view api_key, const memory::MemoryEngine& engine,
    const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::app
