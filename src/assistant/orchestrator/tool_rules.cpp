/*
 * Decides time-outs, permissions and names for MCP tool calls by comparing server and tool names
 * with fixed strings. The time-out and look-render rules first follow the call's model-facing name
 * through the turn's target map, while the local-process rules work on the names they are given.
 * No state is kept between calls.
 */
#include "orchestrator/tool_rules.hpp"

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "llm/sse.hpp"

namespace zorv::orchestrator {

namespace {

constexpr std::size_t kMaxToolNameBytes = 64;
// 55 kept characters, one "_" and 8 hex digits make exactly the 64 bytes allowed.
constexpr std::size_t kToolNameKeptChars = 55;

// The pointer leads into the map itself, so it holds only while the entry stays there; null means
// the name has no target.
const McpToolTarget* tool_rules_target(const llm::ToolCall& call, const ToolTargets& targets) {
  const auto it = targets.find(call.name);
  return it == targets.end() ? nullptr : &it->second;
}

// One "_" per character that is not an ASCII letter, digit or "-" (a multi-byte one included).
void tool_rules_append_clean(std::string& out, std::string_view part) {
  for (std::size_t pos = 0; pos < part.size();) {
    const char c = part[pos];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
    out += keep ? c : '_';
    // Moves `pos` past the whole character, so a two-byte letter gives one "_" and not two.
    text::next_code_point(part, pos);
  }
}

bool tool_rules_is_text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

}  // namespace

std::chrono::seconds tool_call_timeout(const llm::ToolCall& call, const ToolTargets& targets) {
  using std::chrono::seconds;
  const McpToolTarget* target = tool_rules_target(call, targets);
  if (target == nullptr) return seconds(60);
  // This test and the next ignore the server; the later ones need both names to match.
  if (target->tool == "dispatch_coding_agent") return seconds(1260);
  if (target->tool == "apps_run_shortcut") return seconds(130);
  if (target->server == "zorv-canvas" && target->tool == "run_local_shell") return seconds(315);
  if (target->server == "zorv-design" && target->tool == "render_look") return seconds(840);
  if (target->server == "zorv-media" && target->tool == "generate") return seconds(840);
  return seconds(60);
}

bool is_look_render_call(const llm::ToolCall& call, const ToolTargets& targets) {
  const McpToolTarget* target = tool_rules_target(call, targets);
  return target != nullptr && target->server == "zorv-design" && target->tool == "render_look";
}

bool is_local_process_tool(std::string_view server, std::string_view tool) {
  return (server == "zorv-apps" && tool == "apps_run_shortcut") ||
         (server == "zorv-canvas" && tool == "dispatch_coding_agent") ||
         (server == "zorv-canvas" && tool == "run_local_shell");
}

bool process_request_permitted(const ToolRequestContext& request, std::string_view message,
                               std::string_view tool_name, ExecutionAuthorizer authorize) {
  if (request.turn_kind != chat::ChatTurnKind::User) return false;
  if (!request.user_request || text::trim(*request.user_request).empty()) return false;
  const nlohmann::json& context = request.context.value();
  if (tool_rules_is_text_member(context, "cron_job_id")) return false;
  if (tool_rules_is_text_member(context, "fire_id")) return false;
  // Runs last, so the authorizer judges `message` only after the turn kind, the request and the
  // context have passed.
  return authorize(message, tool_name == "dispatch_coding_agent");
}

std::string namespace_tool_name(std::string_view server, std::string_view tool) {
  std::string name = "mcp__";
  tool_rules_append_clean(name, server);
  name += "__";
  tool_rules_append_clean(name, tool);
  if (name.size() <= kMaxToolNameBytes) return name;
  // The digest covers the full cleaned name, so long names that share their first 55 characters
  // still get different endings.
  const std::string digest = hash::sha256_hex(name);
  std::string out = name.substr(0, kToolNameKeptChars);
  out += '_';
  out += digest.substr(0, 8);
  return out;
}

}  // namespace zorv::orchestrator
