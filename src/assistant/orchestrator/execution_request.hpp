#pragma once
// Whether the human's own message of a turn asks for local work: the local shell (a program run
// on this computer) or, in coding-agent mode, a coding job handed to a coding agent. Quoted,
// fenced and addressed-elsewhere text cannot ask; negations ("don't use the terminal") and
// requests to explain or review refuse.
//
// Pure and re-entrant; any thread. Linear in the message's length.

#include <string>
#include <string_view>

namespace zorv::orchestrator {

// True when some clause of the message's visible text begins with a verb of the mode and names
// one of its targets. (Also declared in orchestrator/tool_rules.hpp, which the turn reads.)
bool request_authorizes_execution(std::string_view message, bool coding_agent);

// Trims white space, then removes, each at most once and in this order, a leading "please ",
// "can you ", "could you ", "would you " and "please ".
std::string_view strip_polite(std::string_view text);

}  // namespace zorv::orchestrator
