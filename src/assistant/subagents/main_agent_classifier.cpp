#include "subagents/main_agent_classifier.hpp"

#include <nlohmann/json.hpp>

#include "subagents/classify.hpp"

namespace zorv::subagents {

agent::agent_stream::CallClass main_agent_call_class(const chat::ToolCallEvent& event,
                                                     const nlohmann::json* args,
                                                     const nlohmann::json* result) {
  static const nlohmann::json kNone;
  const nlohmann::json& a = args ? *args : kNone;
  agent::agent_stream::CallClass out;
  out.write = is_node_write(event.server, event.tool);
  out.node_ids = out.write ? target_node_ids(event.server, event.tool, a)
                           : read_node_ids(event.server, event.tool, a);
  out.surface = tool_surface(event.server, event.tool);
  if (result) {
    // The turn hands over the text the model got: a built-in tool's structured content, or a
    // whole result that still carries it.
    const auto structured = result->is_object() ? result->find("structuredContent") : result->end();
    out.item_id = surface_item_id_from_result(
        event.server, event.tool, result->is_object() && structured != result->end() ? *structured : *result);
  }
  if (!out.item_id) out.item_id = surface_item_id(event.server, event.tool, a);
  return out;
}

}  // namespace zorv::subagents
