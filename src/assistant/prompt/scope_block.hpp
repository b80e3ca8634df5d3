#pragma once
// zorv::prompt scope block: the system-prompt paragraph that tells the agent which scope it
// answers in and what that scope's overlay allows (read-only switch, tool lists, memory sharing,
// readable secret namespaces). Reads the overlay through the scope cache; never fails (an
// unreadable overlay gives the cache's fallback). Any thread.

#include <span>
#include <string>
#include <string_view>

namespace zorv::prompt {

// At most ten names joined with ", "; with more, the first ten and ", +N more".
std::string format_tool_list(std::span<const std::string> tools);

// Two line breaks, "## Active scope: <kind> \"<id>\"" and the overlay's lines.
std::string scope_block(std::string_view scope_id);

}  // namespace zorv::prompt
