#pragma once
// Stored values as the chat context texts insert them: every control character (line breaks
// included, and U+2028/U+2029) becomes a space, so that a name or a fact can never close a
// bracketed block or add lines of its own. Pure; any thread.

#include <string>
#include <string_view>

namespace zorv::app {

std::string one_line_value(std::string_view value);

}  // namespace zorv::app
