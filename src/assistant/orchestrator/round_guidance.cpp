/*
 * Feeds steering text and hook guidance into a running turn's message list. Both arrive as an
 * assistant tool call followed at once by its result, so the conversation keeps the shape of
 * ordinary tool use. Taking the text removes it from its queue, so a later round does not add it
 * again.
 */
#include "orchestrator/round_guidance.hpp"

#include <atomic>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "hooks/turn_hook_context.hpp"
#include "orchestrator/run_signals.hpp"
#include "orchestrator/tool_result.hpp"
#include "tasks/guidance.hpp"

namespace zorv::orchestrator {

namespace {
// Shared by the whole process, so concurrent turns draw different numbers.
std::atomic<std::uint64_t> g_hook_guidance_counter{0};
}  // namespace

std::uint64_t hook_guidance_nonce() { return g_hook_guidance_counter.fetch_add(1); }

bool apply_pending_steering(std::string_view turn_key, std::vector<nlohmann::json>& messages) {
  auto signal = run_signals::drain(turn_key);
  if (!signal) return false;
  auto [call, result] = tasks::guidance_pair("steer", signal->text);
  messages.push_back(std::move(call));
  messages.push_back(std::move(result));
  // Announced after both messages are in the list, so the event never precedes the change.
  run_signals::emit_steer_applied(turn_key);
  return true;
}

void drain_guidance_as_tool_pairs(const hooks::TurnHookContext& context,
                                  std::vector<nlohmann::json>& messages) {
  using Json = nlohmann::json;
  for (const std::string& text : context.take_guidance()) {
    // The call and its result must carry this same id, since that is how a result is matched to
    // its call.
    const std::string id = "zorv_hook_" + std::to_string(hook_guidance_nonce());
    Json call = Json::object();
    call["id"] = id;
    call["type"] = "function";
    call["function"] = Json{{"name", std::string(kHookGuidanceTool)}, {"arguments", "{}"}};
    Json assistant = Json::object();
    assistant["role"] = "assistant";
    assistant["content"] = nullptr;
    assistant["tool_calls"] = Json::array({std::move(call)});
    messages.push_back(std::move(assistant));
    Json tool = Json::object();
    tool["role"] = "tool";
    tool["tool_call_id"] = id;
    tool["content"] = wrap_tool_result(kHookGuidanceServer, text);
    tool["is_error"] = false;
    messages.push_back(std::move(tool));
  }
}

}  // namespace zorv::orchestrator
