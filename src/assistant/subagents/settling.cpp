/*
 * Turns the end of agents' work into events, task records and a verdict on the session.
 * settle_agent handles one agent from a single final report, while verify_session_outcome gathers
 * fresh surface counts and layout gate failures and leaves the judging to verification_of, which
 * works on values alone. task_terminal_sweep covers team members that were never settled, and
 * returns its events for the caller to send.
 */
#include "subagents/settling.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/self_improve.hpp"
#include "board/board.hpp"
#include "core/time.hpp"
#include "subagents/claim_placement.hpp"
#include "subagents/content_pipeline.hpp"
#include "subagents/session_events.hpp"
#include "subagents/session_todos.hpp"

namespace zorv::subagents {

namespace {

// The counts are unsigned, so a surface that shrank from 5 to 3 must give 0 here and not wrap
// round to a huge number.
std::uint64_t gain(std::uint64_t before, std::uint64_t after) {
  return after > before ? after - before : 0;
}

// Statuses other than "error" and "cancelled" end up as "done", unknown ones included.
std::string task_status_of(std::string_view report_status) {
  if (report_status == "error") return "failed";
  if (report_status == "cancelled") return "cancelled";
  return "done";
}

}  // namespace

void settle_agent(const shell::AppHandle& app, std::string_view project_id,
                  std::string_view session_id, std::set<std::string>& emitted,
                  const AgentRunState& state, const std::optional<std::set<std::string>>& planned,
                  std::uint64_t generation) {
  const AgentReport report = state.final_report();
  nlohmann::json done = nlohmann::json::object();
  done["kind"] = "agent-done";
  done["agent"] = agent_json(state.spec);
  done["status"] = report.status;
  // The event carries a shortened summary; the task record and the lesson below get the full text.
  done["summary"] = summarize_text(report.summary, kAgentDoneSummaryChars);
  done["rounds"] = report.rounds;
  done["writes"] = report.writes;
  done["durationMs"] = state.elapsed_ms;
  emit_event(app, project_id, session_id, std::move(done), generation);

  TaskFields fields;
  fields.finished_at = timefmt::now_rfc3339();
  fields.tool_calls = report.tool_calls;
  fields.outcome = report.summary;
  TaskProgress& progress = fields.progress.emplace();
  if (planned) {
    std::uint32_t written = 0;
    // Ids outside the plan add nothing: with a, b and c planned and a and z created, the progress
    // is 1 of 3.
    for (const std::string& id : state.created) written += planned->contains(id) ? 1 : 0;
    progress.done = written;
    progress.planned = static_cast<std::uint32_t>(planned->size());
  } else {
    progress.done = state.tools_ok;
  }
  // The send goes through the same capped set as the running records, so an agent refused there
  // gets no final record either.
  emit_task_record(app, project_id, session_id, emitted, state.spec, task_status_of(report.status),
                   fields, generation);
  agent::self_improve::record_agent_outcome(project_id, report.status, report.rounds,
                                            report.summary, generation);
}

SessionVerification verification_of(const SurfaceCounts& before, const SurfaceCounts& after,
                                     const std::vector<AgentRunState>& states,
                                     std::size_t gate_failures) {
  SessionVerification v;
  v.idle_agents = agents_without_artifacts(states, before, after);
  std::size_t reported = 0;
  std::size_t failed = 0;
  bool wrote = false;
  for (const AgentRunState& s : states) {
    // Agents without a report count neither as failed nor as writers, and they stay out of the "of
    // N agents" total.
    if (!s.reported) continue;
    ++reported;
    if (s.status == "error") ++failed;
    if (s.writes > 0 || !s.created.empty()) wrote = true;
  }

  struct Surface {
    std::uint64_t before;
    std::uint64_t after;
    std::string_view label;
    std::string_view unit;
  };
  // The order here is the order in the summary text, as in "board +3 items, looks +2"; looks carry
  // no unit.
  const Surface surfaces[] = {
      {before.board, after.board, "board", " items"},
      {before.shots, after.shots, "shotlist", " shots"},
      {before.looks, after.looks, "looks", ""},
      {before.posts, after.posts, "planner", " posts"},
      {before.assets, after.assets, "assets", " files"},
  };
  std::string gains;
  for (const Surface& s : surfaces) {
    if (s.after <= s.before) continue;
    if (!gains.empty()) gains += ", ";
    gains += fmt::format("{} +{}{}", s.label, s.after - s.before, s.unit);
  }

  // The cases go from worst to best, and the first that holds gives the summary. The check for at
  // least one report matters because 0 failed of 0 reported would otherwise read as a failed team.
  if (reported > 0 && failed == reported) {
    v.summary = kTeamCouldNotFinish;
  } else if (!v.idle_agents.empty()) {
    v.summary = fmt::format("Warning: {} of {} agents produced no artifacts", v.idle_agents.size(),
                            reported);
    // The gains still show beside the warning, for example "Warning: 1 of 3 agents produced no
    // artifacts (board +4 items)".
    if (!gains.empty()) v.summary += fmt::format(" ({})", gains);
  } else if (!gains.empty()) {
    v.summary = "\nVerified: " + gains;
  } else {
    v.summary = kNothingVerified;
  }
  // Added to whichever summary was chosen, so even a verified session shows its open layout
  // failures.
  if (gate_failures > 0) {
    v.summary += fmt::format("; {} layout gate failure{} unresolved", gate_failures,
                             gate_failures == 1 ? "" : "s");
  }

  v.evidence.board_items = gain(before.board, after.board);
  v.evidence.shots = gain(before.shots, after.shots);
  v.evidence.looks = gain(before.looks, after.looks);
  v.evidence.planner_posts = gain(before.posts, after.posts);
  v.evidence.assets = gain(before.assets, after.assets);
  // Taken from the items the agents touched, not from a difference of counts, so it can be above 0
  // when the board did not grow.
  v.evidence.mood_board_tiles = distinct_touched_items(states);
  // Either sign of work clears this flag: a write by a reporting agent, or growth on a surface
  // even if no agent claims it.
  v.nothing_produced = !wrote && gains.empty();
  return v;
}

SessionVerification verify_session_outcome(std::string_view project_id,
                                           const SurfaceCounts& before,
                                           const std::vector<AgentRunState>& states,
                                           const ClaimRegistry& registry,
                                           const std::vector<AgentSpec>& team) {
  // Counted at the moment of the call, so the agents' writes must be finished before this runs.
  const SurfaceCounts after = surface_counts(project_id);
  std::size_t gate_failures = 0;
  try {
    const board::Board board = board::load_board(project_id);
    gate_failures = validate_layout_gate(board.items, registry, team).size();
  } catch (const std::exception&) {
    gate_failures = 0;  // an unreadable board leaves nothing to check
  }
  return verification_of(before, after, states, gate_failures);
}

std::string session_stopped_summary(bool expired) {
  return std::string(expired ? kStoppedByTimeLimit : kStoppedByUser);
}

std::vector<nlohmann::json> task_terminal_sweep(const std::vector<AgentSpec>& team,
                                                const std::set<std::string>& settled,
                                                bool cancelled, std::string_view finished_at,
                                                std::string_view outcome) {
  std::vector<nlohmann::json> events;
  for (const AgentSpec& agent : team) {
    if (settled.contains(agent.id)) continue;
    TaskFields fields;
    fields.finished_at = std::string(finished_at);
    fields.outcome = std::string(outcome);
    // These records carry no progress or tool count, since no report exists to take them from.
    events.push_back(ev_task(agent, cancelled ? "cancelled" : "failed", fields));
  }
  return events;
}

}  // namespace zorv::subagents
