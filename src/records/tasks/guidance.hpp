#pragma once
// zorv::tasks guidance pairs: a note for the model (an elision note, a summary, a state card, a
// steering text) presented as a synthetic tool exchange, an assistant call of the pseudo tool
// "zorv-tasks__guidance" followed by its result, so that the model reads it as tool output and
// never as a new instruction. Any thread; the only shared state is an atomic counter.

#include <cstdint>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace zorv::tasks {

inline constexpr std::string_view kGuidanceServer = "zorv-tasks";
inline constexpr std::string_view kGuidanceTool = "zorv-tasks__guidance";

// The process-wide counter's value before an atomic increment (the first call answers 0).
std::uint64_t guidance_nonce();

// (assistant message, tool message). The call id is "zorv_guidance_{hook}_{nonce}"; the tool
// message's content is the compact JSON {"hook","server","text"} (in that order) wrapped as the
// result of the server "zorv-tasks". Never fails.
std::pair<nlohmann::json, nlohmann::json> guidance_pair(std::string_view hook,
                                                        std::string_view text);

}  // namespace zorv::tasks
