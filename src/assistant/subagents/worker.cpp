/*
 * Drives one sub-agent from its task to a final report by alternating model calls with tool
 * rounds. Setup fixes the role's tools, system prompt and model chain; each pass of the loop then
 * checks cancellation and the session lease, calls the model, and either runs the requested tools,
 * accepts or nudges a text answer, or lets the retry ladder decide about an error. Conversation
 * and counters live in one state object that the tool rounds change too. The cancel flag is shared
 * with the model stream and the rounds, and failures come back as reports instead of exceptions.
 */
#include "subagents/worker.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat/retry.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "design/design_session_registry.hpp"
#include "llm/client.hpp"
#include "llm/stream.hpp"
#include "orchestrator/orchestrator.hpp"
#include "platform/shell.hpp"
#include "subagents/claim_placement.hpp"
#include "subagents/roles.hpp"
#include "subagents/session_events.hpp"
#include "usage/model_calls.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kBoardOwnershipNote =
    "\nYou exclusively own Board composition and the requested direction notes. The Explore "
    "specialist owns reference discovery and imports; those tools are unavailable to you. Work "
    "from the handoff already on the Board. If references are missing, state that limitation and "
    "still complete the requested notes you can support from the saved client context.";
constexpr std::string_view kExploreOwnershipNote =
    "\nYou exclusively own Explore discovery and reference imports for this team. Finish the "
    "requested handoff, then stop. The Board specialist owns layout and direction notes. If "
    "suitable references cannot be found, report that limitation without substituting unrelated "
    "items.";
constexpr float kWorkerTemperature = 0.6F;
constexpr auto kWaitSlice = std::chrono::milliseconds(250);

// Empty unless the team has both specialists: telling a lone agent that another one owns part of
// the work would leave that part undone. The role is first mapped to its pipeline name, and roles
// outside the two get no note either.
std::string_view role_note(const SharedTools& tools, std::string_view role) {
  if (!tools.explore_board_split) return {};
  const std::string pipeline = pipeline_role(role);
  if (pipeline == "board") return kBoardOwnershipNote;
  if (pipeline == "explore") return kExploreOwnershipNote;
  return {};
}

// One run's state and the steps of its loop.
class WorkerRun {
 public:
  // Inputs and hooks are held by reference, so both must outlive the run.
  WorkerRun(const WorkerInputs& in, const WorkerSessionHooks& hooks) : in_(in), hooks_(hooks) {}

  // Catching here, while the run's state still exists, lets an error report keep the counters and
  // item sets gathered before the exception.
  AgentReport run() {
    try {
      return loop();
    } catch (const std::exception& e) {
      return ended("error", summarize_text(e.what(), kReportErrorChars));
    } catch (...) {
      return ended("error", "unexpected failure");
    }
  }

 private:
  void emit(Json event) {
    if (hooks_.emit) hooks_.emit(std::move(event));
  }

  // Starts from a copy of the accumulated report, so every way of ending keeps the work already
  // counted and replaces just status and summary.
  AgentReport ended(std::string status, std::string summary) {
    AgentReport report = state_.report;
    report.status = std::move(status);
    report.summary = std::move(summary);
    return report;
  }
  // A time limit and a user's stop both arrive through the cancel flag; the separate expired flag
  // decides which summary is given.
  AgentReport cancelled() {
    const bool expired = in_.expired && in_.expired->load();
    return ended("cancelled", std::string(expired ? kTimeLimitSummary : kStoppedSummary));
  }
  // Without a lease hook the session counts as held. A refused lease also raises the shared cancel
  // flag, so whatever else watches that flag stops too, not just this loop.
  bool lease_held() {
    if (!hooks_.origin_lease || hooks_.origin_lease(in_.session_id, in_.project_id, in_.generation))
      return true;
    in_.cancel->store(true);
    return false;
  }
  // Sleeps `ms` in slices, testing the cancel flag before each; false once it is set.
  bool wait(std::uint64_t ms) {
    // A wait of 600 ms sleeps 250, 250 and 100 ms, so a cancellation is noticed after one slice at
    // most instead of after the whole backoff.
    auto left = std::chrono::milliseconds(ms);
    while (left.count() > 0) {
      if (in_.cancel->load()) return false;
      const auto slice = std::min(left, kWaitSlice);
      clock().sleep_for(slice);
      left -= slice;
    }
    // Catches a cancellation that came during the last slice, which the test inside the loop no
    // longer sees.
    return !in_.cancel->load();
  }

  // Must run once before the first model call. The prompt is built here and not renewed, so it
  // describes the agent's region as it was at the start of the run.
  void set_up() {
    // A review agent gets a read-only set whatever else its role might allow; other roles go
    // through the role filter.
    const SharedTools role_tools = text::trim(in_.agent.role) == "review"
                                       ? read_only_tools(*in_.tools)
                                       : tools_for_role(*in_.tools, in_.agent.role);
    tools_ = std::make_shared<const SharedTools>(role_tools);
    // The role note reads the split flag from the filtered set, so the tools must be assigned
    // before this.
    system_ = in_.base_system_prompt +
              worker_project_guidance(in_.project_id, in_.claims->region_of(in_.agent.id)) +
              std::string(role_note(*tools_, in_.agent.role));
    // The system prompt travels separately from the messages, so shrinking the history after an
    // error cannot remove it.
    state_.messages.push_back(Json{{"role", "user"}, {"content", in_.task}});
    chain_ = orchestrator::Orchestrator::fallback_chain(in_.provider, in_.model);
    // The first call uses the requested model, not the chain's first entry. Index 0 stands for
    // that model, and fallbacks are read from index 1 on.
    if (chain_.empty()) chain_.push_back(in_.model);
    current_ = in_.model;
    ladder_.max_attempts = in_.max_attempts;

    round_.app = in_.app;
    // One id covers all rounds of this run.
    round_.run_id = ids::uuid_v4();
    round_.session_id = in_.session_id;
    round_.project_id = in_.project_id;
    round_.generation = in_.generation;
    round_.agent = in_.agent;
    round_.tools = tools_;
    round_.claims = in_.claims;
    round_.cancel = in_.cancel;
    round_.note = in_.note;
    round_.round_limit = in_.round_limit;
    round_.hooks = &hooks_;
    round_.execute = in_.execute ? in_.execute : scoped_tool_executor();
    if (in_.app != nullptr) {
      // When the app has no runtime the pool stays null, and the round falls back to a detached
      // thread for each call.
      if (runtime::Runtime* rt = in_.app->runtime()) round_.pool = &rt->blocking();
    }
  }

  // Runs as the stream callback. The lock covers only the sink, and the event is emitted after its
  // release, so a slow hook or one that calls back cannot hold up or deadlock the sink.
  void on_chunk(const llm::StreamChunk& chunk) {
    if (chunk.chunk_type != "content" || chunk.content.empty()) return;
    std::optional<std::string> batch;
    {
      const std::lock_guard lock(sink_mutex_);
      batch = sink_.push(chunk.content);
    }
    if (batch) emit(ev_narration(in_.session_id, in_.agent.id, *batch));
  }

  // Reads the round, attempt and fallback index as they stand, so it must run before the ladder or
  // the loop moves on to the next try.
  void record(usage::ModelCallOutcome outcome, const usage::ModelCallResponse* response) {
    usage::ModelCallContext context;
    context.account_generation = in_.generation;
    context.scope_id = in_.project_id;
    context.session_id = in_.session_id;
    context.agent_id = in_.agent.id;
    context.purpose = "team_worker";
    if (in_.model_context.model) context.selected_model = *in_.model_context.model;
    context.requested_model = current_;
    context.round = state_.report.rounds;
    context.attempt = ladder_.attempt;
    context.fallback_index = chain_index_;
    usage::record_model_call(context, outcome, response);
  }

  std::expected<llm::StreamResult, AppError> call_model() {
    // With a limit of 3, calls made after 0, 1 or 2 rounds offer tools; after 3 the model gets
    // none and has to answer in text.
    const bool offer = state_.report.rounds < in_.round_limit;
    // Being a named constant of the same type, it lets the choice below yield a reference, so the
    // tool list is not copied for each call.
    static const std::vector<llm::ToolDef> kNone;
    llm::StreamOptions options;
    options.cancel = in_.cancel;
    options.on_chunk = [this](const llm::StreamChunk& chunk) { on_chunk(chunk); };
    auto result = llm::stream_chat_with_tool_deltas(client_, in_.key, current_, system_,
                                                    state_.messages, offer ? tools_->tools : kNone,
                                                    options, kWorkerTemperature, in_.provider);
    usage::ModelCallOutcome outcome = usage::ModelCallOutcome::Completed;
    // Expiry is tested first, since a run stopped by its time limit may have the cancel flag set
    // as well and would otherwise be recorded as cancelled. Both come before the failure test,
    // because an aborted stream can also return an error.
    if (in_.expired && in_.expired->load()) {
      outcome = usage::ModelCallOutcome::TimedOut;
    } else if (in_.cancel->load()) {
      outcome = usage::ModelCallOutcome::Cancelled;
    } else if (!result) {
      outcome = usage::ModelCallOutcome::Failed;
    }
    // A reply that arrived although the run was stopped is still recorded with its response, so
    // its usage is not lost.
    if (result) {
      const usage::ModelCallResponse response = llm::to_model_call_response(*result);
      record(outcome, &response);
    } else {
      record(outcome, nullptr);
    }
    return result;
  }

  // The next pass after a text answer: nudged once, else the report.
  std::optional<AgentReport> finish(const llm::StreamResult& reply) {
    // With a note required but no hook to check it, the note counts as missing.
    const bool note_missing =
        in_.note && !(hooks_.note_satisfied && hooks_.note_satisfied(*in_.note, state_.report.created));
    // A nudge makes sense only while the next call can still offer tools. The missing note takes
    // precedence; the general reminder is for an agent that answered without a single round. So a
    // first answer of plain text is sent back once, and a second one is taken as final.
    if (!tools_->tools.empty() && state_.report.rounds < in_.round_limit && !state_.nudged) {
      std::optional<std::string_view> nudge;
      if (note_missing) {
        nudge = kDirectionNoteReminder;
      } else if (state_.report.rounds == 0) {
        nudge = kUseToolsNudge;
      }
      if (nudge) {
        state_.nudged = true;
        // A blank reply is left out of the history, so no empty assistant message is sent back to
        // the model.
        if (!text::trim(reply.content).empty())
          state_.messages.push_back(Json{{"role", "assistant"}, {"content", reply.content}});
        state_.messages.push_back(Json{{"role", "user"}, {"content", std::string(*nudge)}});
        return std::nullopt;
      }
    }
    // Reached when the nudge was already spent or no longer possible; the answer text is dropped
    // in favour of the error, so an unsaved note is not reported as done.
    if (note_missing) return ended("error", std::string(kNoteNotSaved));
    const std::string_view text = text::trim(reply.content);
    return ended("done", text.empty() ? std::string("Done.") : std::string(text));
  }

  std::string all_failed(const AppError& error) const {
    return summarize_text(retry::all_models_failed_message(ladder_.attempt, error.message()),
                          kReportErrorChars);
  }

  AgentReport loop() {
    set_up();
    for (;;) {
      // Cancellation is checked before the lease, so a stopped run neither takes a lease nor
      // starts another model call.
      if (in_.cancel->load()) return cancelled();
      if (!lease_held()) return cancelled();
      emit(ev_phase(in_.session_id, in_.agent.id, "thinking"));
      // Counts every pass, including those that follow a successful tool round, and the switch to
      // another model below does not reset it.
      ladder_.attempt += 1;
      auto result = call_model();
      if (result) {
        std::optional<std::string> rest;
        {
          const std::lock_guard lock(sink_mutex_);
          rest = sink_.take_rest();
        }
        // The tail of the narration is sent before cancellation is tested, so text already
        // received is still shown when the run stops here.
        if (rest) emit(ev_narration(in_.session_id, in_.agent.id, *rest));
        if (in_.cancel->load()) return cancelled();
        // Calls requested at or past the limit are not executed; such a reply is handled as a text
        // answer.
        if (!result->tool_calls.empty() && state_.report.rounds < in_.round_limit) {
          if (auto ending = run_tool_round(round_, state_, result->content, result->tool_calls)) {
            if (ending->kind == RoundEnding::Kind::cancelled) return cancelled();
            return ended("error", ending->summary);
          }
          continue;
        }
        if (auto report = finish(*result)) return std::move(*report);
        continue;
      }
      const AppError& error = result.error();
      // The ladder only decides; the loop carries the decision out by shrinking, waiting, changing
      // model or ending.
      const retry::NextStep step = ladder_.on_error(error);
      if (const auto* again = std::get_if<retry::Retry>(&step)) {
        if (again->shrink) {
          // When nothing can be shrunk the messages stay as they are and the retry goes ahead.
          if (auto shrunk = retry::shrink_working_messages(state_.messages, retry::kShrinkKeep))
            state_.messages = std::move(*shrunk);
        }
        if (again->wait_ms > 0 && !wait(again->wait_ms)) return cancelled();
      } else if (std::holds_alternative<retry::NextModel>(step)) {
        // With a chain of two, the first switch moves to index 1 and the next reaches 2, which
        // ends the run. The new model starts with fresh retry and shrink counts but inherits the
        // messages, including any shrinking already done.
        chain_index_ += 1;
        if (chain_index_ >= chain_.size()) return ended("error", all_failed(error));
        ladder_.transient_retries = 0;
        ladder_.shrinks = 0;
        current_ = chain_[chain_index_];
      } else if (std::holds_alternative<retry::GiveUp>(step)) {
        return ended("error", summarize_text(error.message(), kReportErrorChars));
      } else {
        return ended("error", all_failed(error));
      }
    }
  }

  const WorkerInputs& in_;
  const WorkerSessionHooks& hooks_;
  std::shared_ptr<const SharedTools> tools_;
  std::string system_;
  llm::LlmClient client_;
  std::vector<std::string> chain_;
  std::size_t chain_index_ = 0;
  std::string current_;
  retry::RetryLadder ladder_;
  // Guards only the narration sink, which the stream callback and the loop both use.
  std::mutex sink_mutex_;
  NarrationSink sink_;
  RoundRun round_;
  RoundState state_;
};

}  // namespace

// The hooks capture copies of the ids and the app handle, so they stay usable after this
// function's arguments are gone.
WorkerSessionHooks session_worker_hooks(const shell::AppHandle& app, std::string project_id,
                                        std::string session_id, std::uint64_t generation) {
  WorkerSessionHooks hooks;
  hooks.origin_lease = [](std::string_view session, std::string_view project,
                          std::uint64_t gen) -> std::expected<void, AppError> {
    // The lease ends with this lambda, so it proves the session's hold at one moment and blocks
    // nobody during the model call that follows.
    auto lease = design::session_origin_lease(session, project, gen);
    if (!lease) return std::unexpected(std::move(lease.error()));
    return {};
  };
  hooks.emit = [app, project_id, session_id, generation](Json event) {
    emit_event(app, project_id, session_id, std::move(event), generation);
  };
  hooks.note_satisfied = [project_id, session_id, generation](
                             const BoardNoteRequirement& requirement,
                             const std::set<std::string>& written) {
    return requirement.satisfied_on_board(session_id, project_id, generation, written);
  };
  hooks.fit_claim_frame = [](std::string_view project, const Region& region,
                             const std::vector<std::string>& owned) {
    return fit_owned_claim_frame(project, region, owned);
  };
  return hooks;
}

// The outer handlers cover what the run's own cannot: its construction, and an exception thrown
// while it builds an error report. The run's state is gone by then, so these reports carry only a
// status and a summary.
AgentReport run_one_agent(const WorkerInputs& inputs, const WorkerSessionHooks& hooks) noexcept {
  try {
    WorkerRun run(inputs, hooks);
    return run.run();
  } catch (const std::exception& e) {
    AgentReport report;
    report.status = "error";
    report.summary = summarize_text(e.what(), kReportErrorChars);
    return report;
  } catch (...) {
    AgentReport report;
    report.status = "error";
    report.summary = "unexpected failure";
    return report;
  }
}

}  // namespace zorv::subagents
