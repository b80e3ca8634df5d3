/*
 * Derives texts, pairs, counts and id lists from the run states of a session's agents, leaving
 * those states unchanged. Wording taken from a report goes through final_report, so an agent that
 * reported without a summary still reads "Done.". Agents that have not reported are skipped,
 * except in the touched-item count. Surface counts from before and after the work back up the
 * agents' own write counters when deciding who produced nothing. The other steps prepare a run:
 * fresh states, a tool set narrowed in place and clean names.
 */
#include "subagents/run_computations.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/page_scope.hpp"
#include "core/text.hpp"
#include "subagents/claim_placement.hpp"

namespace zorv::subagents {

namespace {

constexpr std::size_t kAgentNameChars = 40;

// Appends `line` to `out`, separated by a line feed from what is there.
void append_line(std::string& out, std::string_view line) {
  if (!out.empty()) out.push_back('\n');
  out.append(line);
}

std::string trimmed_summary(const AgentRunState& state) {
  return std::string(text::trim(state.final_report().summary));
}

}  // namespace

std::optional<std::uint64_t> SurfaceCounts::for_role(std::string_view role) const {
  // Tested first, so a board-claiming role gets the board count before its text is compared with
  // the names below.
  if (board_claim_role(role)) return board;
  const std::string r = text::to_ascii_lowercase(text::trim(role));
  if (r == "looks") return looks;
  if (r == "assets") return assets;
  if (r == "planner") return posts;
  if (r == "shotlist") return shots;
  return std::nullopt;
}

std::vector<AgentRunState> initial_run_states(std::span<const AgentSpec> agents) {
  std::vector<AgentRunState> states;
  states.reserve(agents.size());
  for (const auto& agent : agents) {
    AgentRunState state;
    state.spec = agent;
    states.push_back(std::move(state));
  }
  return states;
}

void narrow_to_page_scope(SharedTools& tools, const agent::PageScope& scope) {
  // Routes go first because the second pass keeps a definition by looking its name up among the
  // routes that are left.
  std::erase_if(tools.targets, [&](const auto& entry) {
    return !scope.permits_tool(entry.second.server, entry.second.tool);
  });
  std::erase_if(tools.tools, [&](const llm::ToolDef& def) { return !tools.targets.contains(def.name); });
}

std::string summary_lines(std::span<const AgentRunState> states) {
  std::string out;
  for (const auto& state : states) {
    if (!state.reported) continue;
    append_line(out, fmt::format("{}: {}", state.spec.name, trimmed_summary(state)));
  }
  return out;
}

std::string learning_lines(std::span<const AgentRunState> states,
                           const std::optional<std::string>& review) {
  std::string out;
  for (const auto& state : states) {
    if (!state.reported) continue;
    append_line(out,
                fmt::format("{} ({}): {}", state.spec.name, state.spec.role, trimmed_summary(state)));
  }
  if (review) out += fmt::format("\n\nReview: {}", *review);
  return out;
}

std::vector<std::pair<AgentSpec, AgentReport>> review_pairs(std::span<const AgentRunState> states) {
  std::vector<std::pair<AgentSpec, AgentReport>> pairs;
  for (const auto& state : states) {
    if (!state.reported) continue;
    AgentReport report = state.final_report();
    report.summary = std::string(text::trim(report.summary));
    pairs.emplace_back(state.spec, std::move(report));
  }
  return pairs;
}

std::vector<std::string> agents_without_artifacts(std::span<const AgentRunState> states,
                                                  const SurfaceCounts& before,
                                                  const SurfaceCounts& after) {
  std::vector<std::string> ids;
  for (const auto& state : states) {
    if (!state.reported || state.status != "done" || state.writes != 0 || !state.created.empty()) {
      continue;
    }
    const auto was = before.for_role(state.spec.role);
    const auto now = after.for_role(state.spec.role);
    // Growth needs both counts: 3 then 4 clears the agent, while 3 then 3 or 4 then 3 lists it, as
    // does a role without a surface. The counts belong to the project, so growth caused by one
    // agent also clears others of the same role.
    if (was && now && *was < *now) continue;
    ids.push_back(state.spec.id);
  }
  return ids;
}

std::size_t distinct_touched_items(std::span<const AgentRunState> states) {
  // The views point into the states' own sets, which outlive this call; an id touched by two
  // agents counts once.
  std::set<std::string_view> ids;
  for (const auto& state : states) ids.insert(state.touched.begin(), state.touched.end());
  return ids.size();
}

std::string sanitize_agent_name(const nlohmann::json& value, std::size_t position) {
  std::string kept;
  if (value.is_string()) {
    const auto& raw = value.get_ref<const std::string&>();
    std::size_t chars = 0;
    std::size_t pos = 0;
    while (pos < raw.size() && chars < kAgentNameChars) {
      const char32_t cp = text::next_code_point(raw, pos);
      // Skipped before the count, so control characters use up none of the 40. Leading spaces do,
      // because trimming comes after the cut.
      if (text::is_control(cp)) continue;
      text::append_utf8(kept, cp);  // invalid bytes come out as U+FFFD
      ++chars;
    }
  }
  const std::string_view name = text::trim(kept);
  if (name.empty()) return fmt::format("Agent {}", position);
  return std::string(name);
}

}  // namespace zorv::subagents
