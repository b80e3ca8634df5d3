#pragma once
// zorv::subagents main_agent_classifier: the main agent's tool calls read with the sub-agents'
// classification, for its action events (installed at start-up with set_call_classifier). Pure;
// any thread.

#include <nlohmann/json_fwd.hpp>

#include "agent/agent_stream.hpp"
#include "chat/tool_call_event.hpp"

namespace zorv::subagents {

// write: a node write; node ids: the ids a read reads or a write targets; surface: the call's
// page; item id: from a finished call's result, else (or when the result names none) from the
// arguments. `args` / `result` are null when absent or not JSON.
agent::agent_stream::CallClass main_agent_call_class(const chat::ToolCallEvent& event,
                                                     const nlohmann::json* args,
                                                     const nlohmann::json* result);

}  // namespace zorv::subagents
