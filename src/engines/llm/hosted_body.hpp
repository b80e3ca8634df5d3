#pragma once
// The body of one request to the hosted chat proxy: an OpenAI chat-completions request whatever
// provider the user configured, since the proxy carries out the provider's part itself.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "llm/payload.hpp"

namespace zorv::llm {

inline constexpr int kHostedMaxTokens = 8192;

// "model" (as given), "messages" (a system message when the prompt is not blank, sent as given,
// then the conversation with images gated for the model), "temperature" (the float widened to
// double; null when not finite), "stream", "max_tokens", and "tools" for a non-empty list.
// Never "reasoning_effort": the turn adds it. Pure.
nlohmann::json build_hosted_chat_body(std::string_view model, std::string_view system,
                                      const std::vector<nlohmann::json>& messages,
                                      float temperature, const std::vector<ToolDef>& tools,
                                      bool stream);

}  // namespace zorv::llm
