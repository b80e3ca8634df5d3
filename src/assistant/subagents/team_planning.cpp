/*
 * Turns a brief into the list of agents a design session will run. plan_agent_specs first checks
 * that the session is still current and not cancelled, then asks a model for a plan, and falls
 * back to one agent per page when the call fails or the reply cannot be parsed. Planned and
 * fallback entries both pass through scope_plan, which holds them to the pages the brief asks for,
 * fills in missing pages, limits the team and gives out ids and colors. A brief with no writable
 * page gives an empty team, which is a result and not an error.
 */
#include "subagents/team_planning.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "agent/page_scope.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "design/design_session_registry.hpp"
#include "json/json.hpp"
#include "llm/client.hpp"
#include "llm/stream.hpp"
#include "subagents/board_texts.hpp"
#include "subagents/brief_text.hpp"
#include "subagents/roles.hpp"
#include "subagents/run_computations.hpp"
#include "subagents/run_state.hpp"
#include "subagents/session_events.hpp"
#include "usage/model_calls.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;

// Used when the registry has no "spawn-agents" text; it holds neither placeholder, so the
// replacements in planner_system_prompt leave it unchanged.
constexpr std::string_view kDefaultSpawnText =
    "Split the work between parallel designer agents using the spawn_agents contract.";
// This text stops just before a number: planner_system_prompt puts the agent cap between it and
// kOrchestratorRest, so its end and the other's start must keep reading as one sentence.
constexpr std::string_view kOrchestratorLead =
    "You are the orchestrator of a parallel design session in Zorv. Split the user's design brief "
    "into as many designer-agent configs as the work needs: one designer per look in a multi-look "
    "build, more for larger libraries, and 1 is fine when the brief does not divide. Spawn every "
    "specialist the brief requires, up to ";
constexpr std::string_view kOrchestratorRest =
    ": never beyond it, and never pad with duplicate surface roles to fill a count. When many run "
    "at once, the chat keeps a short preview and tucks the rest behind Show all."
    "\n\nReturn ONLY a JSON object, no prose:\n"
    "{\"agents\": [{\"name\": \"short display name\", \"role\": "
    "\"explore|board|looks|shotlist|assets|planner|other\", \"prompt\": \"the brief fragment this "
    "agent works on\", \"region\": {\"x\": 0, \"y\": 0, \"w\": 1200, \"h\": 800}}]}"
    "\n\nRules:"
    "\n- Prefer surface roles (explore / board / looks / shotlist) when the brief spans project "
    "tabs."
    "\n- Prompts must be brief and style-consistent, so matching parts look the same across "
    "agents."
    "\n- Every agent whose work lives on the board (role board / design / layout / other) MUST set "
    "\"region\": the canvas rect that agent exclusively owns. Size each region to the work it must "
    "hold (a hero section needs far more room than a caption note), keep regions non-overlapping, "
    "keep every edge inside \u00b150000, and never cover existing board content: the current "
    "board snapshot rides with the brief. Surface-role agents (explore / looks / shotlist / assets "
    "/ planner) omit \"region\"."
    "\n- Do NOT name sizes, colors or variable names inside prompts: the agents design those "
    "themselves; the spatial split rides the region field."
    "\n- Roles come from the work, not from job titles; reuse a role when two agents do the same "
    "kind of work.";
// Filled in order with the role's focus, the user's brief and the scope rule; the number of
// placeholders must match the fmt::format call in scope_plan.
constexpr std::string_view kHandOff =
    "Your assigned work: {}\nExplore exclusively discovers and imports references; Board composes "
    "the frame, layout, and requested notes from that handoff.\nShared user request (other "
    "specialists own their part): {}{}";

// The same limit the orchestrator prompt gives the model for region edges; change both together,
// or plan_region will cut regions the prompt allows.
constexpr float kRegionBound = 50000.0F;
constexpr float kSmallestRegionSide = 120.0F;

const std::shared_ptr<spdlog::logger>& planning_log() {
  static const auto l = log::logger("zorv_lib::subagents");
  return l;
}

// 0 counts as 1; never more than a session holds.
std::size_t clamp_count(std::size_t n) { return std::clamp<std::size_t>(n, 1, kMaxSessionAgents); }

bool has_page(const agent::PageScope& scope, std::string_view page) {
  return std::ranges::find(scope.pages, page) != scope.pages.end();
}

// The search goes on after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, since an empty one matches at each position and
// the loop would not end.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A region is taken whole or not at all: a missing, non-number or non-finite value drops it, while
// the entry it belongs to is kept.
std::optional<Region> plan_region(const Json& element) {
  const auto it = element.find("region");
  if (it == element.end() || !it->is_object()) return std::nullopt;
  float v[4];
  const char* keys[] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    const auto n = it->find(keys[i]);
    if (n == it->end() || !n->is_number()) return std::nullopt;
    v[i] = static_cast<float>(n->get<double>());
    // Tested after narrowing to float, so a value that became infinite on the way is refused too.
    if (!std::isfinite(v[i])) return std::nullopt;
  }
  Region r;
  r.x = std::clamp(v[0], -kRegionBound, kRegionBound);
  r.y = std::clamp(v[1], -kRegionBound, kRegionBound);
  // The far edges are trimmed to the bound: x 49000 with width 1200 leaves 1000, while x 49950
  // leaves 50 and the region is dropped. On the near side the origin moves instead, so x -60000
  // becomes -50000 and the width stays 1200.
  r.w = std::min(v[2], kRegionBound - r.x);
  r.h = std::min(v[3], kRegionBound - r.y);
  // Negative and zero sizes from the model are caught by this test as well.
  if (r.w < kSmallestRegionSide || r.h < kSmallestRegionSide) return std::nullopt;
  return r;
}

// An entry needs a prompt that is more than whitespace; the name, role and region can each be
// missing or malformed without losing the entry.
std::optional<PlanEntry> plan_entry(const Json& element, std::size_t position) {
  if (!element.is_object()) return std::nullopt;
  const auto prompt = element.find("prompt");
  if (prompt == element.end() || !prompt->is_string()) return std::nullopt;
  const std::string_view text = text::trim(prompt->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  PlanEntry entry;
  entry.prompt = std::string(text);
  // A missing name is passed on as JSON null, so sanitize_agent_name gets a value in either case,
  // along with the position.
  static const Json kNoName;
  const auto name = element.find("name");
  entry.name = sanitize_agent_name(name == element.end() ? kNoName : *name, position);
  const auto role = element.find("role");
  if (role != element.end() && role->is_string()) {
    entry.role = unicode::to_lower_full(text::trim(role->get_ref<const std::string&>()));
  }
  // Covers a role that is missing, not a string or blank.
  if (entry.role.empty()) entry.role = "design";
  entry.region = plan_region(element);
  return entry;
}

// The planner's narration: the sink and its mutex, with events for the "planner" agent.
class PlannerNarration {
 public:
  explicit PlannerNarration(const PlanningRequest& request) : request_(request) {}

  // The sink gathers pieces and hands back a batch when it has one to send; until then the text
  // waits for a later push or for flush.
  void push(std::string_view piece) {
    // Held over both the sink and the send, so batches leave in the order they were taken.
    const std::lock_guard lock(mutex_);
    if (auto batch = sink_.push(piece)) send(*batch);
  }
  void flush() {
    const std::lock_guard lock(mutex_);
    if (auto rest = sink_.take_rest()) send(*rest);
  }

 private:
  void send(std::string_view text) {
    // Without an app the text is still taken out of the sink, but no event is sent.
    if (request_.app == nullptr) return;
    emit_event(*request_.app, request_.project_id, request_.session_id,
               ev_narration(request_.session_id, kPlannerAgentId, text), request_.generation);
  }

  // Held by reference, so the request must outlive this object; call_planner keeps it as a local
  // for that one call.
  const PlanningRequest& request_;
  std::mutex mutex_;
  NarrationSink sink_;
};

// The planner's one call, recorded in the model-call ledger; its narration flushed whatever
// the call's end, so no half-sent chunk stays behind.
std::expected<llm::StreamResult, AppError> call_planner(const PlanningRequest& request,
                                                        const agent::PageScope& scope,
                                                        std::size_t cap) {
  const llm::LlmClient client;
  // The model is routed on the full brief, while the prompt below carries the shortened one.
  const std::string model = request.model_context.route_model(request.brief, request.provider);
  const std::string brief = summarize_text(request.brief, kPlannerBriefChars);
  const std::string snapshot = board_snapshot(request.project_id);
  const std::string system = planner_system_prompt(cap) + scope.prompt();
  std::vector<Json> messages;
  messages.push_back(Json{{"role", "user"},
                          {"content", fmt::format("Design brief:\n\n{}\n\nCurrent board items "
                                                  "(kind + rect, JSON):\n{}\nPlace board-agent "
                                                  "regions clear of these items.",
                                                  brief, snapshot)}});

  PlannerNarration narration(request);
  llm::StreamOptions options;
  options.cancel = request.cancel;
  // The callback refers to the local narration object, which must stay alive until the streaming
  // call returns. Empty chunks and chunks of other types are not narrated.
  options.on_chunk = [&narration](const llm::StreamChunk& chunk) {
    if (chunk.chunk_type == "content" && !chunk.content.empty()) narration.push(chunk.content);
  };
  static const std::vector<llm::ToolDef> kNoTools;
  auto result = llm::stream_chat_with_tools_inner(client, request.key, model, system,
                                                  std::move(messages), kNoTools, options,
                                                  kPlannerTemperature, request.provider);

  usage::ModelCallContext context;
  context.account_generation = request.generation;
  context.scope_id = request.project_id;
  context.session_id = request.session_id;
  context.agent_id = kPlannerAgentId;
  context.purpose = "team_planning";
  if (request.model_context.model) context.selected_model = *request.model_context.model;
  context.requested_model = model;
  usage::ModelCallOutcome outcome = usage::ModelCallOutcome::Completed;
  // Cancellation is tested first, so a call cut short by the user is recorded as cancelled whether
  // it came back with a result or an error.
  if (request.cancel->load()) {
    outcome = usage::ModelCallOutcome::Cancelled;
  } else if (!result) {
    outcome = usage::ModelCallOutcome::Failed;
  }
  // The response goes into the ledger whenever there is one, even for a cancelled call.
  if (result) {
    const usage::ModelCallResponse response = llm::to_model_call_response(*result);
    usage::record_model_call(context, outcome, &response);
  } else {
    usage::record_model_call(context, outcome, nullptr);
  }
  narration.flush();
  return result;
}

}  // namespace

std::string planner_system_prompt(std::size_t cap) {
  std::string text = registry_text("spawn-agents").value_or(std::string(kDefaultSpawnText));
  const std::string count = std::to_string(cap);
  // The placeholder is literal text in the registry's prompt, so it must match there character for
  // character; the cap takes its place.
  replace_every(text, "${agentMultiplier - 1}", count);
  // The brief travels in the user message, so the system prompt merely points to it.
  replace_every(text, "${prompt}", "<the user brief below>");
  text += "\n\n";
  text += kOrchestratorLead;
  text += count;
  text += kOrchestratorRest;
  return text;
}

std::optional<std::vector<PlanEntry>> parse_plan_json(std::string_view reply) {
  // The size is checked before any searching or parsing, so an oversized reply costs nothing more.
  if (reply.size() > kMaxPlanReplyBytes) return std::nullopt;
  // Cutting from the first opening to the last closing brace drops prose or code fences around the
  // object: Sure: {"agents": []} Done. becomes {"agents": []}, which then fails below for having
  // no entries.
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return std::nullopt;
  }
  // The outside parser refuses nesting past its limit before building anything.
  const Json value = json::parse_outside_or_discarded(reply.substr(open, close - open + 1));
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto agents = value.find("agents");
  if (agents == value.end() || !agents->is_array()) return std::nullopt;
  std::vector<PlanEntry> entries;
  for (std::size_t i = 0; i < agents->size(); ++i) {
    // Bad elements are skipped but still take up a position, so a good second entry after a broken
    // first one is still named as number 2.
    if (auto entry = plan_entry((*agents)[i], i + 1)) entries.push_back(std::move(*entry));
  }
  // An empty plan counts as no plan, which sends the caller to the fallback split.
  if (entries.empty()) return std::nullopt;
  return entries;
}

std::vector<PlanEntry> fallback_split(std::string_view brief, std::size_t n) {
  const agent::PageScope scope = agent::PageScope::for_request(brief);
  if (scope.write_pages.empty()) return {};
  // At least one entry and at most one per page: with three pages, n of 0 gives 1 entry and n of 5
  // gives 3.
  const std::size_t k = std::min(clamp_count(n), scope.pages.size());
  std::vector<PlanEntry> entries;
  entries.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    const std::string_view page = scope.pages[i];
    // Each entry gets the whole brief plus the focus of its role, and no region, because no model
    // has laid out the board.
    entries.push_back(PlanEntry{capitalize(page) + " agent", std::string(page),
                                fmt::format("{}: {}", brief, role_focus(page)), std::nullopt});
  }
  return entries;
}

// Works in stages: filter and merge the entries by role, add the missing pages, rewrite the
// explore and board prompts, cut to the limit, then number the team. Later stages rely on earlier
// ones, such as the numbering on the final size.
std::vector<AgentSpec> scope_plan(std::vector<PlanEntry> entries, std::string_view brief,
                                  std::optional<std::uint32_t> agent_count) {
  const agent::PageScope scope = agent::PageScope::for_request(brief);
  if (scope.write_pages.empty()) return {};
  const std::string rule = scope.prompt();
  // The one case in which several agents may share a role: a team request for a single page.
  const bool one_page_team = scope.team && scope.pages.size() == 1;

  std::vector<PlanEntry> kept;
  // Looks at kept by reference, so entries added a moment ago count as covered in both loops
  // below.
  const auto covered = [&kept](std::string_view role) {
    return std::ranges::any_of(kept, [&](const PlanEntry& e) { return e.role == role; });
  };
  for (PlanEntry& entry : entries) {
    std::string role = pipeline_role(entry.role);
    if (!has_page(scope, role)) continue;
    // For a brief with explore and board, a reply of board, board and looks keeps the first board
    // entry; looks is outside the scope, and the fallback below adds the missing explore.
    if (covered(role) && !one_page_team) continue;
    entry.role = std::move(role);
    entry.prompt += rule;
    kept.push_back(std::move(entry));
  }
  // The fallback is asked for as many entries as a session allows, so that pages the planner left
  // out can be filled; these come after the planner's own entries.
  for (PlanEntry& entry : fallback_split(brief, kMaxSessionAgents)) {
    if (!covered(entry.role)) kept.push_back(std::move(entry));
  }
  // With both pages present, the prompts of these two roles are replaced outright, the planner's
  // wording included, so that explore finds the references and board composes from them. The rule
  // is passed in again because the old prompt carrying it is gone.
  if (has_page(scope, "explore") && has_page(scope, "board")) {
    for (PlanEntry& entry : kept) {
      if (entry.role != "board" && entry.role != "explore") continue;
      entry.prompt = fmt::format(kHandOff, role_focus(entry.role), brief, rule);
    }
  }
  const std::size_t wanted = agent_count ? *agent_count : kMaxSessionAgents;
  // A requested count below the number of pages is raised to it: 1 agent for three pages gives a
  // limit of 3, so no page loses its agent to a small count. The session maximum still applies on
  // top.
  const std::size_t limit = clamp_count(std::max(wanted, scope.pages.size()));
  // Cuts from the end, so the earlier entries of the plan survive.
  if (kept.size() > limit) kept.resize(limit);

  std::vector<AgentSpec> team;
  team.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    PlanEntry& entry = kept[i];
    // Numbered after the cut, so ids and colors follow the team's final order without gaps.
    team.push_back(AgentSpec{agent_id(i + 1), std::move(entry.name), std::move(entry.role),
                             std::string(agent_color(i + 1)), std::move(entry.prompt),
                             entry.region});
  }
  return team;
}

std::expected<std::vector<AgentSpec>, AppError> plan_agent_specs(const PlanningRequest& request) {
  {
    // The lease lives in this block alone and is gone before the model call, so no account write
    // is held while the planner streams.
    auto lease = design::session_origin_lease(request.session_id, request.project_id,
                                              request.generation);
    if (!lease) return std::unexpected(std::move(lease.error()));
    // The lease only proves the session still runs for this project and generation.
    lease->write.release();
  }
  // Read without a null check, so request.cancel must point to a live flag; call_planner reads it
  // again after the model call.
  if (request.cancel->load()) {
    return std::unexpected(AppError::config(std::string(kCancelledBeforeAdmission)));
  }
  const agent::PageScope scope = agent::PageScope::for_request(request.brief);
  if (scope.write_pages.empty()) return std::vector<AgentSpec>{};
  const bool explore_then_board = scope.pages.size() == 2 && scope.pages[0] == "explore" &&
                                  scope.pages[1] == "board";
  // Explore followed by board already has a fixed division of work, so it is planned without a
  // model call.
  if (!scope.team && explore_then_board) {
    return scope_plan(fallback_split(request.brief, 2), request.brief, request.agent_count);
  }
  const std::size_t wanted =
      request.agent_count ? clamp_count(*request.agent_count) : kMaxSessionAgents;
  // Uses the same floor as the limit in scope_plan, so the prompt does not ask for fewer agents
  // than the brief has pages.
  const std::size_t cap = std::max(wanted, scope.pages.size());

  auto reply = call_planner(request, scope, cap);
  std::vector<PlanEntry> entries;
  if (!reply) {
    const AppError& error = reply.error();
    // A configuration error goes back to the caller, because a team built by the fallback would
    // need the same provider; other call errors still lead to a team.
    if (error.is<app_error::Config>()) {
      planning_log()->warn("design session: provider pre-flight failed ({})", error.message());
      return std::unexpected(error);
    }
    planning_log()->warn("design session: planner call failed ({}), using role split",
                         error.message());
    entries = fallback_split(request.brief, cap);
  } else if (auto plan = parse_plan_json(reply->content)) {
    // A parsed plan first has its generic clones collapsed and the remaining cloned prompts
    // specialised against the brief; the fallback split skips this, since its prompts already
    // differ by role.
    entries = specialize_cloned_prompts(collapse_generic_clones(*plan), request.brief);
  } else {
    entries = fallback_split(request.brief, cap);
  }
  return scope_plan(std::move(entries), request.brief, request.agent_count);
}

}  // namespace zorv::subagents
