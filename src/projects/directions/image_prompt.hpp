#pragma once
// zorv::prompt::build_prompt: the one text prompt that the image engines are given for a saved
// look, built from its base prompt, its direction and its mode. Pure; any thread.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::prompt {

// The direction is read as a free JSON value (it may be partial or of unexpected types: what
// does not fit is left out); an object with a `direction` member, such as a whole look, stands
// for that member. Mode "editorial_fashion" (exactly) gives the one-line editorial form, any
// other mode the full form of up to nine lines. Never fails.
std::string build_prompt(std::string_view title, const nlohmann::json& direction,
                         std::string_view mode);

}  // namespace zorv::prompt
