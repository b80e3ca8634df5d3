#pragma once
// zorv::direction compile: a conversation excerpt turned into a look by a language model. The
// model is asked for one JSON object {name, base_prompt, direction}; a reply that does not carry
// a valid direction is answered once with a correction and a stricter system prompt.
//
// The model call is the caller's (ModelCall), so that any client can drive the compile: the
// direction commands use the managed model client, the agent's create-look tool its own. Nothing
// here saves, names or opens an account write. Pure apart from the calls made through ModelCall;
// any thread.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace zorv::direction {

namespace embedded {
// The system prompts of the first attempt and of the corrective retry.
extern const std::string_view kCompileSystemPrompt;
extern const std::string_view kCompileRetrySystemPrompt;
}  // namespace embedded

// The model asked for (narrowed to what the active provider serves by the caller), the sampling
// temperature of every attempt and the number of model calls at most.
inline constexpr std::string_view kCompileModel = "anthropic/claude-opus-4.8";
inline constexpr float kCompileTemperature = 0.3F;
inline constexpr int kCompileMaxAttempts = 2;

// The first user message: "Conversation excerpt:\n\n" and the excerpt as given.
std::string excerpt_message(std::string_view excerpt);
// The user message before the retry, quoting the display text of the rejected reply's error.
std::string correction_message(std::string_view error_text);

// One model call: the messages ({"role": "user" | "assistant", "content": text}, oldest first)
// and the system prompt in, the reply's text or the call's error out. May block.
using ModelCall = std::function<std::expected<std::string, AppError>(
    std::vector<nlohmann::json> messages, std::string_view system_prompt)>;

// The excerpt compiled: the first call with kCompileSystemPrompt and the excerpt message; when
// parse_compile_output refuses its reply, a second call with kCompileRetrySystemPrompt and three
// messages (the excerpt, the reply exactly as received, the correction). Answers the accepted
// reply's whole value, the second refusal, or a failed call's error at once (a call is never
// repeated here).
[[nodiscard]] std::expected<nlohmann::json, AppError> compile_direction_with_retry(
    const ModelCall& call, std::string_view excerpt);

// The reply's JSON object (cut out of fences or prose by extract_json_object) when it holds a
// `direction` object that parse_and_validate accepts: the whole top-level value, extra members
// included. Otherwise InvalidDirection with one problem (no object, not JSON, no or a mistyped
// `direction`), or parse_and_validate's error unchanged.
[[nodiscard]] std::expected<nlohmann::json, AppError> parse_compile_output(std::string_view reply);

}  // namespace zorv::direction
