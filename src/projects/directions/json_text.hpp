#pragma once
// zorv::prompt::s: the text of a scalar JSON value for prompt builders (a direction's fields are
// written into image prompts through it). Pure; any thread.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zorv::prompt {

// A number gives its decimal text, a non-empty string itself; absent (null pointer), null,
// booleans, empty strings, arrays and objects give nothing.
std::optional<std::string> s(const nlohmann::json* value);

}  // namespace zorv::prompt
