#pragma once
// zorv::looks look_create: the agent's create_look tool: a new look in the call's project from a
// free-text brief (compiled by the active chat model, one corrective retry) or from a registry
// template (template_seed, no model call).
//
// Long-running: the dispatcher holds no account write around it. The handler opens one for the
// expected generation only while it checks its inputs and another while it saves, never across
// the model call, so an account change during the compile refuses the save and nothing is
// written. Failures throw AppError (the texts below, or the errors of the project store, the
// settings, the key lookup, the model client, the compile and the directions store, unchanged).
// Threads: any but the event loop; the model call blocks the calling thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"

namespace zorv::looks {

inline constexpr std::string_view kCreateLookNeedsSource =
    "create_look requires a source: brief (compiled by the chat model) or templateId (a registry "
    "template - browse with zorv-media search_techniques).";
inline constexpr std::string_view kCreateLookTwoSources =
    "create_look takes exactly one source: brief OR templateId, not both.";
// Longest brief compiled into a Look, in characters: past it nothing is sent to the model.
inline constexpr std::size_t kMaxLookBriefChars = 100000;
inline constexpr std::string_view kCreateLookBriefTooLong =
    "create_look brief is over 100000 characters; shorten it.";
inline constexpr std::string_view kBoardTemplateNotLook =
    "Native Board templates are not Looks. Call zorv-canvas organize_board with templateId and "
    "explicit itemIds instead.";
inline constexpr std::string_view kBriefNote =
    "Compiled from the brief by the active chat model - find it in Looks.";
inline constexpr std::string_view kTemplateNote =
    "Applied from a registry template - the deterministic gallery-apply mapping; the full "
    "template payload is attached as template_ref.";

// Arguments: the project keys; `brief` (alias `context`); `templateId` (aliases `template_id`,
// `template`); `name`. Answers look_json of the saved look with "note". `cancel` reaches the
// model requests.
nlohmann::json h_create_look(const nlohmann::json& args, std::uint64_t expected_generation,
                             const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::looks
