/*
 * Carries a design session from its first check to its outcome on the calling thread. A Driver
 * made for that one run passes control down a chain: run() checks and plans, run_team() announces
 * the agents and places their frames, run_claimed() fills the wave inputs and runs the stages,
 * close() settles what they left, and outcome() turns that into a status and summary. The steps
 * share work_, so their order matters: the team must be set before the claims, and the agent
 * states before the stages.
 */
#include "subagents/session_driver.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "agent/page_scope.hpp"
#include "agent/self_improve.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "design/design_session_registry.hpp"
#include "memory/distill.hpp"
#include "memory/engine.hpp"
#include "memory/learning_context.hpp"
#include "orchestrator/orchestrator.hpp"
#include "registry/projects.hpp"
#include "subagents/agent_writes.hpp"
#include "subagents/board_events.hpp"
#include "subagents/board_texts.hpp"
#include "subagents/content_pipeline.hpp"
#include "subagents/roles.hpp"
#include "subagents/run_computations.hpp"
#include "subagents/session_events.hpp"
#include "subagents/session_stages.hpp"
#include "subagents/settling.hpp"
#include "subagents/team_planning.hpp"
#include "tasks/task_request.hpp"

#include <spdlog/spdlog.h>

namespace zorv::subagents {

namespace {

using Json = nlohmann::json;

// Cuts to whole milliseconds: 1,999,999 ns gives 1. A negative span gives 0, since the unsigned
// cast would turn it into a huge number.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One session's driver: the run's inputs, the seams and the working state of the stages.
class Driver {
 public:
  // Keeps references to the run and the seams, so both must outlive the driver. The start time is
  // taken here, so the reported duration includes learning and planning.
  Driver(const SessionRun& run, const DriverSeams& seams)
      : run_(run), req_(run.request), seams_(seams), start_(clock().now_mono()) {}

  SessionOutcome run() {
    // A session whose account or workspace moved before it started says nothing at all.
    {
      // The lease ends with this block, so it is not held during the slow steps below.
      auto lease = design::session_origin_lease(run_.session_id, req_.project_id, req_.generation);
      if (!lease || lease->org_id != req_.org_id)
        return SessionOutcome{"cancelled", std::string(kOriginMoved), {}};
    }
    // Has to exist before the watchdog, which is handed it. stopped() reads the same flag to
    // choose its summary, and the waves get it through w.expired.
    expired_ = std::make_shared<std::atomic<bool>>(false);
    const design::WatchdogGuard watchdog(design::kSessionTtl, cancel(), expired_);
    if (cancelled()) return finish(stopped());
    if (auto ok = require_design_change(req_.brief); !ok)
      return finish({"failed", ok.error().message(), {}});

    learn_from_corrections();
    if (ingested_ && cancelled()) return finish(stopped());

    work_.todo = open_swarm_todos(run_.app, req_.project_id, req_.brief, req_.generation,
                                  req_.org_id);
    PlanningRequest planning;
    planning.app = &run_.app;
    planning.provider = req_.provider;
    planning.key = req_.key;
    planning.session_id = run_.session_id;
    planning.project_id = req_.project_id;
    planning.generation = req_.generation;
    planning.brief = req_.brief;
    planning.agent_count = req_.agent_count;
    planning.model_context = req_.model_context;
    planning.cancel = cancel();
    auto team = plan_agent_specs(planning);
    // Cancellation is looked at before the plan's error, so a plan that failed because the session
    // was stopped ends as "cancelled", not "failed".
    if (cancelled()) return finish(stopped());
    if (!team)
      return finish({"failed", fmt::format("Design session could not start: {}", team.error().message()), {}});
    if (team->empty()) return finish({"failed", std::string(kSplitIntoNothing), {}});
    work_.team = std::move(*team);
    return run_team();
  }

 private:
  const design::CancelFlag& cancel() const { return run_.cancel; }
  bool cancelled() const { return run_.cancel && run_.cancel->load(); }
  SessionOutcome stopped() const {
    return {"cancelled", session_stopped_summary(expired_ && expired_->load()), {}};
  }
  void emit(Json event) const {
    emit_event(run_.app, req_.project_id, run_.session_id, std::move(event), req_.generation);
  }
  // Sends "session-done" and hands the outcome back. emit_event may still turn the sent copy to
  // "failed" when an event could not be recorded; the returned one keeps its status.
  SessionOutcome finish(SessionOutcome outcome) const {
    emit(ev_session_done(outcome, whole_ms(clock().now_mono() - start_)));
    return outcome;
  }

  std::shared_ptr<const memory::MemoryEngine> memory() {
    if (!memory_) memory_ = seams_.memory ? seams_.memory : std::make_shared<memory::MemoryEngine>();
    return memory_;
  }

  // Needs both a client for the project and a learning context. The result of the ingestion is
  // dropped, so an error it returns does not stop the session.
  void learn_from_corrections() {
    client_id_ = registry::client_for_project(req_.project_id);
    auto context = memory::LearningContext::capture(req_.provider, req_.key, req_.model_context.model,
                                                    req_.brief, req_.project_id, run_.session_id,
                                                    req_.generation, cancel());
    if (context) learning_.emplace(std::move(*context));
    if (!client_id_ || !learning_) return;
    ingested_ = true;
    const auto corrections = take_user_corrections(req_.project_id);
    if (corrections.empty()) return;
    (void)memory()->ingest_corrections(req_.key, *client_id_, req_.project_id, corrections,
                                       *learning_);
  }

  // The start event goes first because emit_event clears the session's recording-failure mark on
  // it. For two agents the order is start, spawn, queued, spawn, queued.
  void announce_team() {
    Json started = ev_session_started(req_.brief, work_.team.size());
    started["model"] = req_.model_context.model ? Json(*req_.model_context.model) : Json(nullptr);
    emit(std::move(started));
    for (const AgentSpec& agent : work_.team) {
      emit(ev_spawn(agent));
      TaskFields fields;
      fields.tool_calls = 0;
      emit_task_record(run_.app, req_.project_id, run_.session_id, work_.task_records, agent,
                       "queued", fields, req_.generation);
    }
  }

  // Runs before the placeholders are placed, so the baseline holds the note texts from before the
  // claim frames. An unset baseline means the items could not be read; an empty map means they
  // were read and held no note text.
  void note_requirement(const agent::PageScope& scope) {
    if (!scope.requested_board_note()) return;
    BoardNoteRequirement note;
    if (auto items = session_board_items(run_.session_id, req_.project_id, req_.generation)) {
      std::map<std::string, std::string> baseline;
      for (const board::BoardItem& item : *items)
        if (auto text = board_note_text(item)) baseline.emplace(item.id, std::move(*text));
      note.baseline = std::move(baseline);
    }
    work_.note = std::move(note);
  }

  SessionOutcome run_team() {
    announce_team();
    const agent::PageScope scope = agent::PageScope::for_request(req_.brief);
    note_requirement(scope);

    const auto claims = ClaimRegistry::make();
    auto placement = place_claim_placeholders(req_.project_id, work_.team, req_.generation);
    if (!placement) {
      // No agent has run, so the settled set is empty. No claim is registered yet either, so there
      // is nothing to release on this path.
      for (Json& event : task_terminal_sweep(work_.team, {}, false, timefmt::now_rfc3339(),
                                             kFailedBeforeStart))
        emit(std::move(event));
      return finish({"failed",
                     fmt::format("Could not set up agent claims: {}", placement.error().message()),
                     {}});
    }
    work_.placement = std::move(*placement);
    // Covers outcome() too: if that throws after close() has released the claims, release_claims()
    // runs a second time, so it has to stay repeatable.
    try {
      return run_claimed(scope, claims);
    } catch (...) {
      // Claim frames must not stay owned by a session that is gone.
      release_claims(*claims);
      throw;
    }
  }

  void release_claims(ClaimRegistry& claims) const {
    for (const AgentSpec& agent : work_.team) claims.release(agent.id);
    emit_board_synced(run_.app, req_.project_id, req_.generation);
  }

  SessionOutcome run_claimed(const agent::PageScope& scope, const std::shared_ptr<ClaimRegistry>& claims) {
    std::vector<std::string> frames;
    for (const AgentSpec& agent : work_.team) {
      const auto it = work_.placement.find(agent.id);
      if (it == work_.placement.end()) continue;
      (void)claims->try_claim(agent.id, {it->second.frame_id});
      claims->set_region(agent.id, it->second.region);
      emit(ev_claim(agent, {it->second.frame_id}, it->second.region));
      frames.push_back(it->second.frame_id);
    }
    emit_board_synced(run_.app, req_.project_id, req_.generation);
    emit_board_item_upsert(run_.app, req_.project_id, frames, req_.generation);
    // Counted after the placeholders are on the board, so that they cannot pass for something the
    // agents produced when the session is verified against these numbers.
    const SurfaceCounts before = surface_counts(req_.project_id);

    SharedTools tools = seams_.gather_tools ? seams_.gather_tools(req_.mcp_servers)
                                            : gather_agent_tools(req_.mcp_servers);
    bool explore = false;
    bool board = false;
    for (const AgentSpec& agent : work_.team) {
      const std::string page = pipeline_role(agent.role);
      explore = explore || page == "explore";
      board = board || page == "board";
    }
    // Decided over the whole team, before the tools are frozen in a shared const set: an explore
    // agent beside a board agent sets it, two board agents do not.
    tools.explore_board_split = explore && board;
    narrow_to_page_scope(tools, scope);
    // Measured after the narrowing, so a page scope that leaves nothing counts as having no tools.
    // Kept as a flag because tools is moved from below.
    const bool no_tools = tools.tools.empty();
    if (no_tools) {
      log::logger("zorv_lib::subagents")->error("design session: no MCP tools available: agents run tool-less");
      emit(ev_narration(run_.session_id, kPlannerAgentId, kNoToolsNarration));
    }

    WaveInputs& w = work_.wave;
    w.app = run_.app;
    w.provider = req_.provider;
    w.key = req_.key;
    w.model = req_.model_context.route_model(req_.brief, req_.provider);
    w.guidelines = board_guidelines();
    w.brain_context = project_brain_context(req_.project_id, req_.brief);
    w.tools = std::make_shared<const SharedTools>(std::move(tools));
    w.claims = claims;
    w.cancel = cancel();
    w.expired = expired_;
    w.session_id = run_.session_id;
    w.project_id = req_.project_id;
    w.generation = req_.generation;
    w.model_context = req_.model_context;
    w.max_attempts = model_attempt_limit(req_.brief);
    w.pool = seams_.pool;
    work_.brief = req_.brief;
    work_.org_id = req_.org_id;
    work_.states = initial_run_states(work_.team);
    work_.runner = seams_.runner ? seams_.runner : session_agent_runner();

    run_session_stages(work_);

    const bool was_cancelled = close(*claims, before);
    return outcome(was_cancelled, no_tools);
  }

  // Closing: the note check, settling, the sweep, review and verification, the to-do steps and
  // the claims' release. Answers whether the session counts as cancelled.
  bool close(ClaimRegistry& claims, const SurfaceCounts& before) {
    // One cancelled agent is enough to make the whole session cancelled, even when the session's
    // own flag is not set.
    bool was_cancelled = cancelled();
    for (const AgentRunState& state : work_.states)
      was_cancelled = was_cancelled || state.status == "cancelled";

    if (!was_cancelled) {
      // Done before settling, so the corrected status is the one settle_agent gets. An agent that
      // reported "done" without its required note on the board becomes an error; one that already
      // failed keeps its own summary.
      for (const auto& [agent_id, requirement] : board_note_requirements(work_.note, work_.states)) {
        if (requirement.satisfied_on_board(run_.session_id, req_.project_id, req_.generation, {}))
          continue;
        AgentRunState* state = work_.state_of(agent_id);
        if (state != nullptr && state->reported && state->status == "done") {
          state->status = "error";
          state->summary = std::string(kNoteNotSaved);
        }
      }
    }
    std::set<std::string> settled;
    for (const AgentRunState& state : work_.states) {
      if (!state.reported) continue;
      std::optional<std::set<std::string>> planned;
      if (const auto it = work_.planned.find(state.spec.id); it != work_.planned.end())
        planned = it->second;
      settle_agent(run_.app, req_.project_id, run_.session_id, work_.task_records, state, planned,
                   req_.generation);
      // Agents that did not report are missing from this set, which leaves them to the sweep
      // below.
      settled.insert(state.spec.id);
    }
    for (Json& event : task_terminal_sweep(work_.team, settled, was_cancelled,
                                           timefmt::now_rfc3339(), kNoReportReached))
      emit(std::move(event));
    // A cancelled run skips both, so verification_ stays empty and outcome() adds no evidence or
    // idle-agent lessons. The verification is given the claims, so it must come before their
    // release.
    if (!was_cancelled) {
      if (work_.review) emit(ev_review(*work_.review));
      verification_ = verify_session_outcome(req_.project_id, before, work_.states, claims, work_.team);
    }
    if (work_.todo) {
      for (const AgentRunState& state : work_.states) {
        const auto step = step_id_for_role(*work_.todo, state.spec.role);
        if (!step) continue;
        // A step already at "done" or "error" is left alone, so an agent whose role maps to it
        // does not close it again.
        bool open = true;
        for (const auto& s : work_.todo->steps)
          if (s.id == *step && (s.status == "done" || s.status == "error")) open = false;
        if (!open) continue;
        finish_swarm_step(run_.app, req_.project_id, work_.todo, state.spec, state.final_report(),
                          req_.generation, req_.org_id);
      }
    }
    release_claims(claims);
    return was_cancelled;
  }

  // Picks the status by rank: a cancelled session is "cancelled" even with failed agents;
  // otherwise an agent error, a stopped loop or a run that produced nothing gives "failed", and
  // what remains is "done". One agent in error beside two that are done gives "failed".
  SessionOutcome outcome(bool was_cancelled, bool no_tools) {
    SessionOutcome out;
    if (was_cancelled) out.summary = session_stopped_summary(expired_->load());
    else if (work_.review) out.summary = *work_.review;
    else out.summary = summary_lines(work_.states);
    if (no_tools && !was_cancelled) out.summary = fmt::format("{}\n{}", kNoToolsSummary, out.summary);
    bool loop_stopped = false;
    bool errored = false;
    for (const AgentRunState& state : work_.states) {
      loop_stopped = loop_stopped || state.loop_stopped;
      errored = errored || state.status == "error";
    }
    if (loop_stopped) out.summary = with_verification_line(out.summary, kLoopBreakerLine);
    if (errored) out.status = was_cancelled ? "cancelled" : "failed";
    else if (was_cancelled) out.status = "cancelled";
    else if (loop_stopped) out.status = "failed";
    else out.status = verification_ && verification_->nothing_produced ? "failed" : "done";
    if (verification_) {
      out.summary = with_verification_line(out.summary, verification_->summary);
      // Records a lesson for agents found idle. The status was settled above, so idleness by
      // itself does not change it here.
      for (const AgentRunState& state : work_.states) {
        const auto& idle = verification_->idle_agents;
        if (std::find(idle.begin(), idle.end(), state.spec.id) == idle.end()) continue;
        agent::self_improve::record_agent_outcome(req_.project_id, "error", state.rounds,
                                                  kIdleAgentLesson, req_.generation);
      }
      out.evidence = verification_->evidence;
    }
    if (out.status == "done" && learning_ && client_id_) learn_from_session();
    // Looked at once more because learning can take time: a stop that arrives meanwhile replaces
    // the whole outcome, evidence included.
    if (cancelled()) out = stopped();
    return finish(std::move(out));
  }

  // The caller has checked that learning_ and client_id_ are set; both are dereferenced here
  // without a test. A blank exchange teaches nothing and is skipped.
  void learn_from_session() {
    const std::string exchange = learning_lines(work_.states, work_.review);
    if (text::trim(exchange).empty()) return;
    (void)memory()->distill_turn_with_context(*learning_, req_.key, *client_id_, req_.project_id,
                                              fmt::format("Design-session brief: {}", req_.brief),
                                              exchange, false);
  }

  const SessionRun& run_;
  const SessionRequest& req_;
  const DriverSeams& seams_;
  const MonoTime start_;
  // Null until run() has passed the origin check, so stopped() tests it; outcome() runs later and
  // does not.
  design::CancelFlag expired_;
  std::optional<std::string> client_id_;
  std::optional<memory::LearningContext> learning_;
  bool ingested_ = false;  // both a client and a learning context were there at the start
  std::shared_ptr<const memory::MemoryEngine> memory_;
  SessionWork work_;
  std::optional<SessionVerification> verification_;
};

}  // namespace

std::uint32_t model_attempt_limit(std::string_view brief) {
  return tasks::is_task_request(brief) || orchestrator::Orchestrator::is_heavy_direction(brief)
             ? kHeavyModelAttempts
             : kModelAttempts;
}

// The driver is a temporary that lives for this one call, so its references hold and no working
// state passes to the next session.
SessionOutcome run_design_session(const SessionRun& run, const DriverSeams& seams) {
  return Driver(run, seams).run();
}

// The closure owns the seams, so the body can outlive the caller's copy. An engine or pool given
// in them is shared by the sessions this body runs.
SessionBody design_session_body(DriverSeams seams) {
  return [seams = std::move(seams)](const SessionRun& run) { return run_design_session(run, seams); };
}

std::expected<std::string, AppError> start_design_session(const shell::AppHandle& app,
                                                          SessionRequest request) {
  return start_session(app, std::move(request), design_session_body());
}

}  // namespace zorv::subagents
