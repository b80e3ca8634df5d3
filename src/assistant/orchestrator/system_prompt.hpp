#pragma once
// zorv::orchestrator system prompt helpers of a turn beside Orchestrator::compose_system: the
// reply-language names of the language line and the long-running block that the turn appends
// first to compose_system's text (then the scope and inventory blocks of zorv::prompt). Pure;
// any thread.

#include <string>
#include <string_view>

namespace zorv::orchestrator {

// The language named in the language line: known codes (ASCII case ignored, after trimming)
// map to their names ("pt-PT" and "pt-BR" to Brazilian Portuguese, "es-419" to Spanish (Latin
// America), ...); any other value is the trimmed value as written. "" for a blank value.
std::string preferred_language_name(std::string_view language);

// The long-running block when the message is a task request or heavy work, else "".
std::string_view long_running_block_for(std::string_view message);

}  // namespace zorv::orchestrator
