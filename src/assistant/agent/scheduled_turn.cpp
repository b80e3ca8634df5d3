// The scheduled turn: the fire preamble, the sinks and the fire output, the turn under the fire
// limit.
#include "agent/scheduled_turn.hpp"

#include <utility>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat/tool_outcome.hpp"
#include "core/cancel.hpp"
#include "hooks/turn_hook_context.hpp"
#include "llm/stream.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/running_turns.hpp"
#include "store/account_boundary.hpp"

namespace zorv::agent {

// Trims on every call, so the held text is back within the limit before the lock is released. Each
// byte ever appended is either still in text_ or counted in dropped_, so dropped_ is also the
// stream offset at which text_ begins.
void FireOutput::append(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_ += text;
  if (text_.size() <= kFireOutputBytes) return;
  // With 65,530 bytes held and 10 more appended, the size is 65,540 and cut is 4. If byte 4 is a
  // UTF-8 continuation byte, the loop moves on, so slightly fewer than the limit may remain.
  std::size_t cut = text_.size() - kFireOutputBytes;
  // Forward to the next character start so that no character is split.
  while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0U) == 0x80U) ++cut;
  dropped_ += cut;
  text_.erase(0, cut);
}

std::string FireOutput::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::uint64_t FireOutput::dropped_bytes() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void FireOutput::finish(std::string exit) {
  std::lock_guard lock(mutex_);
  if (!exit_) exit_ = std::move(exit);
}

bool FireOutput::finished() const {
  std::lock_guard lock(mutex_);
  return exit_.has_value();
}

FireOutputState FireOutput::state() const {
  std::lock_guard lock(mutex_);
  // Taken under one hold of the lock: separate calls to dropped_bytes() and text() could fall on
  // either side of an append and give an offset that does not fit the text. The values are
  // positional and must follow the field order of FireOutputState.
  return FireOutputState{dropped_, text_, exit_};
}

namespace {

// What the chat store's outcome summary counts of this one event.
EventCount outcome_count(const chat::ToolCallEvent& event) {
  const auto summary = chat::ToolOutcomeSummary::from_calls({event});
  // Without a summary neither flag is set, and the tool sink then writes no line for the event.
  if (!summary) return {};
  return {summary->failed > 0, summary->succeeded > 0};
}

}  // namespace

// The closures hold their own shared pointers, so the buffers live at least as long as the sinks.
// Both pointers are dereferenced unchecked; run_scheduled_turn replaces null ones beforehand.
orchestrator::TurnSinks scheduled_turn_sinks(std::shared_ptr<FireOutput> output,
                                             std::shared_ptr<FireEvents> events,
                                             EventSummary summary) {
  orchestrator::TurnSinks sinks;
  sinks.on_chunk = [output](const llm::StreamChunk& chunk) {
    if (chunk.chunk_type == "content") output->append(chunk.content);
  };
  sinks.on_tool_event = [output, events, summary = std::move(summary)](
                            const chat::ToolCallEvent& event) {
    {
      // The list and its index of positions must change together under this lock. It is released
      // before the output is written, so the two buffers' locks are not nested here.
      std::lock_guard lock(events->mutex);
      chat::upsert_tool_call(events->events, events->positions, event);
    }
    const EventCount count = summary ? summary(event) : outcome_count(event);
    // A failure wins when an event counts as both, so one event adds at most one line.
    if (count.failed) output->append(kActionFailedLine);
    else if (count.succeeded) output->append(kActionDoneLine);
  };
  return sinks;
}

namespace {

// The six placeholders are filled by position: name, id, schedule, time, fire id, failure limit.
// Because the format is passed through fmt::runtime, a mismatch with the arguments shows up at run
// time, not when compiling.
constexpr std::string_view kFirePreambleFormat =
    "[Cron runtime context]\n"
    "This turn was started by Zorv's durable cron scheduler, not by the user.\n"
    "- Job: \"{}\" (id {}), schedule: {}, fired at {} UTC (fire {}).\n"
    "- You are running UNATTENDED: nobody is watching this chat live. Carry the work\n"
    "to completion and never ask clarifying questions. Make the reasonable choice and\n"
    "say what you chose in your final message.\n"
    "- Persistence: every fire is a FRESH turn. Nothing from earlier fires is in your\n"
    "context except what you read back yourself. What persists between fires: files you\n"
    "write (the project tree, assets, notes), this thread's transcript (your final\n"
    "message is posted to it), and the job's fire log (cron_runs). If a later fire needs\n"
    "to know something, write it down now.\n"
    "- Delivery: your final assistant message is posted to the owning chat thread\n"
    "verbatim as the report of this run. Write it for the user to read later.\n"
    "- Limits: budgets and tool permissions are the interactive turn's own. A turn that\n"
    "ends in an error counts toward the auto-disable ({} consecutive\n"
    "failures pause this job). Local shell and external coding agents are unavailable\n"
    "for scheduled runs.";

}  // namespace

std::string build_fire_preamble(const FireJob& job, std::string_view fire_id, SystemTime fired_at) {
  // Floored to whole seconds, since %S would otherwise print the fraction too: 12:00:05.9 becomes
  // 12:00:05.
  const std::string when =
      date::format("%Y-%m-%d %H:%M:%S", std::chrono::floor<std::chrono::seconds>(fired_at));
  return fmt::format(fmt::runtime(kFirePreambleFormat), job.name, job.id, job.schedule, when,
                     fire_id, kAutoDisableFailures);
}

std::string scheduled_base_prompt(const std::optional<std::string>& custom_system_prompt,
                                  std::string_view preamble) {
  std::string out = custom_system_prompt.value_or(std::string());
  out += "\n\n";
  out += preamble;
  return out;
}

orchestrator::TurnInputs scheduled_turn_inputs(const ScheduledTurnRequest& request) {
  const types::Settings& settings = request.settings;
  orchestrator::TurnInputs in;
  in.key = request.key;
  in.message = request.job.prompt;
  in.web_tools = settings.web_search;
  in.system = scheduled_base_prompt(settings.custom_system_prompt, request.preamble);
  in.installed_skills = settings.installed_skills;
  in.role_or_title = settings.role_or_title;
  in.preferred_language = settings.preferred_language;
  // Left at its default when the settings hold no per-task models.
  if (settings.per_task_models) in.per_task_models = *settings.per_task_models;
  in.temperature = static_cast<float>(settings.temperature);
  in.scope_id = request.job.scope_id;
  in.hook_ctx = std::make_shared<const hooks::TurnHookContext>(
      "cron-" + request.fire_id, nlohmann::json{{"cron_job_id", request.job.id},
                                                {"fire_id", request.fire_id},
                                                {"scope_id", request.job.scope_id}});
  // Holds for callers that use these inputs directly; run_scheduled_turn puts the registered
  // turn's flag here instead.
  in.cancel = request.stop;
  return in;
}

std::expected<orchestrator::TurnResult, AppError> run_scheduled_turn(
    const orchestrator::Orchestrator& orchestrator, const ScheduledTurnRequest& request) {
  const orchestrator::TurnInputs inputs = scheduled_turn_inputs(request);
  const orchestrator::TurnSinks sinks = scheduled_turn_sinks(
      request.output ? request.output : std::make_shared<FireOutput>(),
      request.events ? request.events : std::make_shared<FireEvents>());
  // Registered first, so that an account transition stops the fire and waits for its end.
  const orchestrator::RunningTurn running =
      orchestrator::register_running_turn(account_boundary::generation(), request.stop);
  // The inputs are copied so that the cancel flag and the account generation can come from the
  // registration. The turn then carries the generation it was registered under, not one read
  // later.
  orchestrator::TurnInputs registered = inputs;
  registered.cancel = running.flag();
  registered.account_generation = running.generation();
  // The deadline lies on the monotonic clock, so setting the wall clock neither shortens nor
  // extends the 1800 seconds. The running turn's token is the parent, which lets one token carry
  // both the transition and the limit.
  CancelSource limit(running.token(), clock().now_mono() + kFireLimit);
  orchestrator::TurnOutcome outcome = orchestrator.run_turn(registered, sinks, limit.token());
  // Must be asked before the outcome is looked at: a turn abandoned by a transition would
  // otherwise be reported as one that ran over the time limit.
  if (running.stopped_by_transition())
    return std::unexpected(AppError::config(account_boundary::kRefusal));
  if (!outcome) return std::unexpected(AppError(app_error::Stream{std::string(kFireLimitText)}));
  return std::move(*outcome);
}

}  // namespace zorv::agent
