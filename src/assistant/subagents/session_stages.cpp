/*
 * Takes a design team from empty claims to a reviewed board. Each wave follows one path: task
 * texts are built from the agents' claims, run_wave_of blocks until the agents have reported, and
 * absorb folds the reports into SessionWork::states. Later steps read those states for progress,
 * board notes and the review prompt, so a wave must be absorbed before the next one is built.
 * Repairs and the review bypass the wave and go through run_alone. The skeleton stage also fills
 * the planned items that the content stage reports progress against, so it has to come first.
 */
#include "subagents/session_stages.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "agent/self_improve.hpp"
#include "board/board.hpp"
#include "core/log.hpp"
#include "subagents/board_events.hpp"
#include "subagents/board_texts.hpp"
#include "subagents/brief_text.hpp"
#include "subagents/content_pipeline.hpp"
#include "subagents/roles.hpp"
#include "subagents/run_computations.hpp"
#include "subagents/session_events.hpp"

#include <spdlog/spdlog.h>

namespace zorv::subagents {

namespace {

// The values are the stage numbers ev_stage takes, so they must stay in step with it. The enum is
// unscoped so that they convert to int without a cast.
enum Stage : int { kSkeleton = 0, kContent = 1, kRefine = 2 };

// None means the board could not be read, which callers must keep apart from an empty list: an
// empty board still goes through the layout gate, an unreadable one skips it.
std::optional<std::vector<board::BoardItem>> board_items(std::string_view project_id) {
  try {
    return board::load_board(project_id).items;
  } catch (const std::exception& e) {
    log::logger("zorv_lib::subagents")->warn("design session: board of {} unreadable: {}",
                                             project_id, e.what());
    return std::nullopt;
  }
}

void emit(SessionWork& work, nlohmann::json event) {
  const WaveInputs& w = work.wave;
  emit_event(w.app, w.project_id, w.session_id, std::move(event), w.generation);
}

// None when the agent has no entry. An entry with an empty set is a different answer: it means a
// region with nothing in it.
std::optional<std::set<std::string>> planned_entry(const SessionWork& work, std::string_view id) {
  if (const auto it = work.planned.find(id); it != work.planned.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> claimed(const SessionWork& work, std::string_view id) {
  return work.wave.claims ? work.wave.claims->claimed_by(id) : std::vector<std::string>{};
}

void mark_running(SessionWork& work, const AgentSpec& agent) {
  AgentRunState* state = work.state_of(agent.id);
  if (state == nullptr) return;
  const WaveInputs& w = work.wave;
  mark_agent_running(w.app, w.project_id, w.session_id, work.task_records, *state,
                     planned_entry(work, agent.id), w.generation);
}

// Adds a run's report to the agent's state and consumes it, so anything that still needs the
// report has to read it before this call. An id outside the team is ignored.
void absorb(SessionWork& work, const AgentSpec& agent, AgentReport report,
            std::uint64_t elapsed_ms) {
  if (AgentRunState* state = work.state_of(agent.id)) state->absorb(std::move(report), elapsed_ms);
}

std::vector<WaveResult> run_wave_of(SessionWork& work, std::vector<WaveAgent> agents,
                                    std::map<std::string, BoardNoteRequirement, std::less<>> notes,
                                    std::uint32_t round_cap) {
  // Works on a copy, so the notes and round cap of one wave do not carry over into the next or
  // into a run outside a wave.
  WaveInputs inputs = work.wave;
  inputs.notes = std::move(notes);
  inputs.round_cap = round_cap;
  return run_wave(std::move(agents), inputs, work.runner);
}

// One agent run outside a wave (a repair or the review), on the driver's thread, with its own
// prompt, tools and round cap.
AgentReport run_alone(SessionWork& work, const AgentSpec& agent, std::string task,
                      std::string system_prompt, std::shared_ptr<const SharedTools> tools,
                      std::uint32_t round_cap) {
  // Starts from the inputs a wave agent would get, then replaces what differs for a lone run. The
  // note requirement is dropped, so a repair or review is not held to one.
  WorkerInputs in = wave_worker_inputs(WaveAgent{agent, std::move(task)}, work.wave, &work.wave.app);
  in.note.reset();
  in.base_system_prompt = std::move(system_prompt);
  in.tools = std::move(tools);
  in.round_limit = round_cap;
  return work.runner(in);
}

const SharedTools& shared_tools(const SessionWork& work) {
  // Static because a reference is returned: the empty set has to outlive the call when the session
  // has no tools.
  static const SharedTools none;
  return work.wave.tools ? *work.wave.tools : none;
}

// True when an explore agent under the explore/board split says "done" without having touched
// anything, in this run or an earlier one. Call it before absorb: it looks at the new report and
// the stored state separately.
bool handoff_missing(SessionWork& work, const AgentSpec& agent, const AgentReport& report) {
  if (!shared_tools(work).explore_board_split || agent.role != "explore") return false;
  if (report.status != "done" || !report.touched.empty()) return false;
  const AgentRunState* state = work.state_of(agent.id);
  return state == nullptr || state->touched.empty();
}

void layout_gate(SessionWork& work) {
  if (work.cancelled()) return;
  const auto items = board_items(work.wave.project_id);
  if (!items || !work.wave.claims) return;
  // The failures come from a single board read, before the first repair. Repairs then run one
  // after another, and the cancel flag is read again before each.
  const auto failures = validate_layout_gate(*items, *work.wave.claims, work.team);
  for (const auto& [agent_id, message] : failures) {
    if (work.cancelled()) return;
    const AgentSpec* agent = nullptr;
    for (const AgentSpec& spec : work.team)
      if (spec.id == agent_id) agent = &spec;
    if (agent == nullptr) continue;
    log::logger("zorv_lib::subagents")->info("design session: retrying failed layout validation");
    const WaveInputs& w = work.wave;
    auto tools = w.tools ? w.tools : std::make_shared<const SharedTools>();
    // The repair task text names no nodes, so the agent learns its claimed ids from this system
    // prompt.
    std::string prompt =
        subagent_system_prompt(*agent, claimed(work, agent->id), w.guidelines, !tools->tools.empty());
    prompt += agent::self_improve::prompt_block(w.project_id);
    push_brain_digest(prompt, w.brain_context);
    AgentReport report =
        run_alone(work, *agent, repair_task(message), std::move(prompt), tools, kRepairRounds);
    // Lone runs are not timed here, so a repair adds 0 to the agent's elapsed time.
    absorb(work, *agent, std::move(report), 0);
  }
}

void skeleton_stage(SessionWork& work) {
  std::vector<AgentSpec> agents;
  // Only agents with a placement take part. With none, the stage ends before its event is sent and
  // leaves the planned items as they were.
  for (const AgentSpec& spec : work.team)
    if (work.placement.contains(spec.id)) agents.push_back(spec);
  if (agents.empty()) return;
  emit(work, ev_stage(work.wave.session_id, kSkeleton));
  if (!work.cancelled()) {
    std::vector<WaveAgent> wave;
    for (const AgentSpec& agent : agents) {
      mark_running(work, agent);
      wave.push_back({agent, skeleton_task(agent, claimed(work, agent.id))});
    }
    for (WaveResult& r : run_wave_of(work, std::move(wave), {}, kSkeletonRounds))
      absorb(work, r.spec, std::move(r.report), r.elapsed_ms);
  }
  // Repairs come before the snapshot below, so the planned items reflect the board after agents
  // have moved or resized their nodes.
  layout_gate(work);

  const auto items = board_items(work.wave.project_id);
  work.planned = items && work.wave.claims
                     ? snapshot_planned_items(*items, *work.wave.claims, work.team)
                     : PlannedItems{};
  // Agents that reported get a progress record still marked "running", because their content work
  // lies ahead.
  for (const AgentSpec& agent : agents) {
    const AgentRunState* state = work.state_of(agent.id);
    if (state == nullptr || !state->reported) continue;
    TaskProgress progress;
    if (const auto planned = planned_entry(work, agent.id)) {
      std::uint32_t done = 0;
      // Counts only created items that are also planned. With planned {a, b, c} and created {a, c,
      // x}, the progress is 2 of 3; x does not count.
      for (const std::string& id : state->created) done += planned->contains(id) ? 1 : 0;
      progress = {done, static_cast<std::uint32_t>(planned->size())};
    } else {
      // Without a planned entry there is no total to measure against, so the agent's tools_ok
      // count stands in and the planned number stays unset.
      progress = {state->tools_ok, std::nullopt};
    }
    TaskFields fields;
    fields.progress = progress;
    const WaveInputs& w = work.wave;
    emit_task_record(w.app, w.project_id, w.session_id, work.task_records, agent, "running",
                     fields, w.generation);
  }
}

void content_stage(SessionWork& work) {
  if (work.team.empty()) return;
  emit(work, ev_stage(work.wave.session_id, kContent));
  // Mirrors the conditions under which skeleton_stage runs its wave, so an agent is told it has a
  // skeleton only if that stage was due for it.
  const bool skeleton_ran = needs_skeleton_wave(work.team) && !work.placement.empty();
  const WaveInputs& w = work.wave;
  // Groups run in sequence. Board snapshots and note requirements are rebuilt for each group, so a
  // later group works from what earlier ones left on the board and in the states.
  for (const std::vector<AgentSpec>& group : content_pipeline(work.team)) {
    if (work.cancelled()) break;
    start_swarm_steps(w.app, w.project_id, work.todo, group, w.generation, work.org_id);
    std::vector<WaveAgent> wave;
    for (const AgentSpec& agent : group) {
      mark_running(work, agent);
      const bool had_skeleton = skeleton_ran && work.placement.contains(agent.id);
      wave.push_back({agent, content_task(agent, claimed(work, agent.id), had_skeleton,
                                          work.brief, worker_board_snapshot(w.project_id))});
    }
    auto notes = board_note_requirements(work.note, work.states);
    std::map<std::string, BoardNoteRequirement, std::less<>> wave_notes(notes.begin(), notes.end());
    for (WaveResult& r : run_wave_of(work, std::move(wave), std::move(wave_notes),
                                     kRoleCappedRounds)) {
      if (handoff_missing(work, r.spec, r.report)) {
        // Changed before the step is finished and the report absorbed, so both see the error
        // rather than the agent's own "done".
        r.report.status = "error";
        r.report.summary = std::string(kHandoffNotCompleted);
      }
      // While the session has a direction note, the steps of board agents are not finished here.
      if (!(work.note && pipeline_role(r.spec.role) == "board"))
        finish_swarm_step(w.app, w.project_id, work.todo, r.spec, r.report, w.generation,
                          work.org_id);
      absorb(work, r.spec, std::move(r.report), r.elapsed_ms);
    }
  }
  // After a cancelled loop this returns at once, as the gate reads the flag first.
  layout_gate(work);
}

}  // namespace

AgentRunState* SessionWork::state_of(std::string_view agent_id) {
  // The pointer refers into the states vector, so it holds only until that vector is resized. The
  // review agent is not in the team and gets null.
  for (AgentRunState& state : states)
    if (state.spec.id == agent_id) return &state;
  return nullptr;
}

// A session without a cancel flag counts as not cancelled.
bool SessionWork::cancelled() const { return wave.cancel && wave.cancel->load(); }

AgentSpec review_agent_spec() {
  return AgentSpec{"reviewer", "Review agent", "review", "#64748B", "", std::nullopt};
}

PlannedItems snapshot_planned_items(const std::vector<board::BoardItem>& items,
                                    const ClaimRegistry& registry,
                                    const std::vector<AgentSpec>& team) {
  PlannedItems out;
  // An agent whose region holds no items still gets an entry, with an empty set. Its progress then
  // reads 0 of 0 instead of falling back to the tool count.
  for (const AgentSpec& agent : team)
    if (const auto region = registry.region_of(agent.id))
      out[agent.id] = snapshot_planned_items(items, *region);
  return out;
}

std::string skeleton_task(const AgentSpec& agent, const std::vector<std::string>& claimed) {
  return fmt::format(
      "{}\n\nWAVE 1 of 3 (SKELETON): your claimed node is already the artboard. Rename it "
      "(rename_nodes) and leave it in place. Do not call batch_design (that starts more "
      "sessions). Do not duplicate the claim frame (it cannot fit inside itself). The next wave "
      "pins images into this frame.",
      task_wrapper(agent, claimed));
}

std::string repair_task(std::string_view failure) {
  return fmt::format(
      "Validation failed on your section: {}. Fix exactly that now: move or resize your own "
      "claimed nodes so every one has a real size and sits fully inside your region. Do not add "
      "content in this pass.",
      failure);
}

std::string fix_task(const AgentSpec& agent, const std::vector<std::string>& claimed,
                     std::string_view fix) {
  return fmt::format(
      "{}\n\nFINAL WAVE (REFINE): the review agent inspected the finished board and asks you to "
      "fix: {}\nApply only that fix, inside your own claimed nodes, then close with a one-line "
      "summary.",
      task_wrapper(agent, claimed), fix);
}

void refine_pass(SessionWork& work) {
  const WaveInputs& w = work.wave;
  emit(work, ev_stage(w.session_id, kRefine));
  const ClaimRegistry none;
  const std::string layout =
      claimed_layout_snapshot(w.project_id, w.claims ? *w.claims : none, work.team);
  const std::string task = refine_prompt(work.brief, review_pairs(work.states), layout);
  // The reviewer gets only what read_only_tools leaves of the shared tools, and its prompt is told
  // whether anything is left.
  auto tools = std::make_shared<const SharedTools>(read_only_tools(shared_tools(work)));
  std::string prompt = reviewer_system_prompt(!tools->tools.empty());
  const AgentReport report =
      run_alone(work, review_agent_spec(), task, std::move(prompt), tools, kReviewRounds);
  ReviewResult review;
  // A review that did not end "done" is not parsed, so it yields no fixes and the pass ends below.
  if (report.status == "done") review = parse_refine_output(report.summary, work.team);
  // Stored before the cancel check, so the review message is kept even when no fix wave follows.
  work.review = review.summary;
  if (review.fixes.empty() || work.cancelled()) return;

  std::vector<WaveAgent> wave;
  // A fix addressed to an id outside the team adds nothing to the wave.
  for (const auto& [agent_id, fix] : review.fixes)
    for (const AgentSpec& agent : work.team)
      if (agent.id == agent_id) wave.push_back({agent, fix_task(agent, claimed(work, agent.id), fix)});
  if (wave.empty()) return;
  for (WaveResult& r : run_wave_of(work, std::move(wave), {}, kFixRounds))
    absorb(work, r.spec, std::move(r.report), r.elapsed_ms);
}

void run_session_stages(SessionWork& work) {
  if (work.cancelled()) return;
  if (needs_skeleton_wave(work.team)) skeleton_stage(work);
  if (work.cancelled()) return;
  content_stage(work);
  if (work.cancelled()) return;
  // The review needs at least one agent that has reported; otherwise the refine stage is skipped,
  // its stage event included.
  bool reported = false;
  for (const AgentRunState& state : work.states) reported = reported || state.reported;
  if (needs_review_agent(work.team) && reported) refine_pass(work);
}

}  // namespace zorv::subagents
