// The agent turn driver: the task, the set-up steps, the model loop and the rounds of a model.
#include "orchestrator/turn.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "hooks/fire.hpp"
#include "hooks/turn_hook_context.hpp"
#include "llm/hosted.hpp"
#include "llm/images.hpp"
#include "llm/sse.hpp"
#include "orchestrator/attachments.hpp"
#include "orchestrator/budget.hpp"
#include "orchestrator/dropped_summaries.hpp"
#include "orchestrator/internal/turn_driver.hpp"
#include "orchestrator/model_client.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/redaction.hpp"
#include "orchestrator/round_guidance.hpp"
#include "orchestrator/running_turns.hpp"
#include "orchestrator/system_prompt.hpp"
#include "orchestrator/tool_layer.hpp"
#include "platform/runtime.hpp"
#include "prompt/master_prompt.hpp"
#include "prompt/scope_block.hpp"
#include "prompt/surface_inventory.hpp"
#include "store/account_boundary.hpp"
#include "video/video.hpp"

namespace zorv::orchestrator {

using Json = nlohmann::json;

namespace {

// The turn's ledger, written only while the turn's account is still the current one: a turn
// that outlives a transition must leave nothing in the next account's data.
class AccountScopedLedger final : public TurnToolLedger {
 public:
  AccountScopedLedger(std::shared_ptr<TurnToolLedger> inner, std::uint64_t generation)
      : inner_(std::move(inner)), generation_(generation) {}
  // Reading needs no account check, since only a write could leave something in another account's
  // data.
  std::optional<Entry> replay(std::uint32_t attempt, std::uint32_t call_index,
                              std::string_view tool, std::string_view args_hash) const override {
    return inner_->replay(attempt, call_index, tool, args_hash);
  }
  void record(std::uint32_t attempt, std::uint32_t call_index, std::string_view tool,
              std::string_view args_hash, std::string_view content, bool is_error) override {
    // The write permit stays in scope until the inner record returns. When the account has moved
    // on, the entry is dropped without an error and the turn goes on.
    auto write = account_boundary::begin_write(generation_);
    if (!write) return;
    inner_->record(attempt, call_index, tool, args_hash, content, is_error);
  }

 private:
  std::shared_ptr<TurnToolLedger> inner_;
  std::uint64_t generation_;
};

}  // namespace

// ---- the default tool seam

TurnTools TurnToolSlot::gather(const Orchestrator&, const TurnInputs&, std::string&) const {
  // Offers no tools and leaves the system prompt as it was.
  return {};
}

TurnTools TurnToolSlot::gather_until(const Orchestrator& orchestrator, const TurnInputs& inputs,
                                     std::string& system, const CancelToken&) const {
  return gather(orchestrator, inputs, system);
}

std::string no_tool_target_text(std::string_view tool) {
  std::string out = "Error: no enabled MCP server provides the tool \"";
  out += tool;
  out += "\" (it may have been removed or disabled in Settings \u2192 Skills \u2192 MCP).";
  return out;
}

// Answers every tool call of the reply with an error, as this slot has no targets. The assistant
// message goes into the working list first, then one tool message per call in the same order, so
// each result follows the call whose id it carries.
void TurnToolSlot::run_round(const Orchestrator&, ToolRoundContext& round) const {
  Json assistant = {{"role", "assistant"},
                    {"content", round.reply.content.empty() ? Json(nullptr)
                                                            : Json(round.reply.content)}};
  Json calls = Json::array();
  std::vector<chat::ToolCallFacts> facts;
  for (const llm::ToolCall& call : round.reply.tool_calls) {
    std::string id = call.id;
    // Results are matched to calls by id, so an empty or repeated id is replaced. If two calls
    // both arrive as "a", the first keeps it and the second gets a "zorv_synth_" id. The seen ids
    // live in the counters, so the rule spans all rounds of one model.
    if (id.empty() || round.counters.seen_ids.contains(id)) {
      // Loops because the model may itself have used an id of this form earlier.
      do {
        id = "zorv_synth_" + std::to_string(round.counters.synthetic_ids++);
      } while (round.counters.seen_ids.contains(id));
      log::logger(kTurnLogTarget)->warn("synthesized tool_call id {} for \"{}\"", id, call.name);
    }
    round.counters.seen_ids.insert(id);
    // Arguments travel as a string of JSON text; when they were left out of the call, a text built
    // from the omitted byte count takes their place.
    const std::string arguments = call.omitted_bytes
                                      ? llm::omitted_arguments_text(*call.omitted_bytes)
                                      : call.arguments.value().dump();
    calls.push_back({{"id", id},
                     {"type", "function"},
                     {"function", {{"name", call.name}, {"arguments", arguments}}}});
    // The facts feed the events, so their arguments are redacted, while the assistant message
    // keeps the full text. Rounds count from 0 inside and from 1 in the facts.
    facts.push_back(chat::ToolCallFacts{id, std::string(chat::kServerUnknown), call.name,
                                        redact_secrets(arguments), round.round + 1});
  }
  assistant["tool_calls"] = std::move(calls);
  if (!round.reply.thinking_blocks.empty())
    assistant["thinking_blocks"] = llm::thinking_blocks_json(round.reply.thinking_blocks);
  round.working.push_back(std::move(assistant));

  // Every call is announced as started before the first one is reported finished.
  for (const chat::ToolCallFacts& call : facts) {
    if (round.sinks.on_tool_event) round.sinks.on_tool_event(chat::tool_call_started(call));
  }
  for (const chat::ToolCallFacts& call : facts) {
    const std::string text = no_tool_target_text(call.tool);
    round.working.push_back(
        Json{{"role", "tool"}, {"tool_call_id", call.id}, {"content", text}, {"is_error", true}});
    ToolOutcome outcome;
    outcome.server = call.server;
    outcome.tool = call.tool;
    outcome.error = summarize_text(text, 200);
    outcome.is_error = true;
    round.outcomes.push_back(std::move(outcome));
    // Failed calls advance both counters too, so call indexes keep matching the order of the
    // calls.
    ++round.counters.call_index;
    ++round.counters.completed;
    if (round.sinks.on_tool_event)
      round.sinks.on_tool_event(
          chat::tool_call_finished(call, text, true, false, std::chrono::nanoseconds{0}));
  }
}

std::shared_ptr<const TurnToolSlot> default_turn_tool_slot() {
  static const std::shared_ptr<const TurnToolSlot> slot = std::make_shared<TurnToolSlot>();
  return slot;
}

// ---- the task

std::future<TurnOutcome> Orchestrator::execute_inner(TurnInputs inputs, TurnSinks sinks,
                                                     runtime::ThreadPool& pool,
                                                     CancelToken abandon) const {
  // The task owns the inputs and sinks but holds only a plain pointer to the orchestrator, which
  // must therefore outlive the task.
  std::packaged_task<TurnOutcome()> task(
      [this, inputs = std::move(inputs), sinks = std::move(sinks),
       abandon = std::move(abandon)]() mutable -> TurnOutcome {
        const RunningTurn running = register_running_turn(
            inputs.account_generation.value_or(account_boundary::generation()), inputs.cancel);
        // From here the turn reads the registration's stop flag and generation instead of the
        // caller's, so a transition and the turn agree on which account it belongs to.
        inputs.cancel = running.flag();
        inputs.account_generation = running.generation();
        // Abandoned by the caller or by a transition, whichever comes first.
        CancelSource either(abandon);
        // The callback refers to `either`. Being declared later, the registration is destroyed
        // first, so the callback is removed before its target goes away.
        const CancelRegistration stop = running.token().on_cancel([&either] { either.cancel(); });
        TurnOutcome outcome = run_turn(inputs, sinks, either.token());
        // A transition overrides whatever the turn returned, even a finished reply, and the caller
        // gets the refusal.
        if (running.stopped_by_transition())
          return std::expected<TurnResult, AppError>(std::unexpected(AppError::config(account_boundary::kRefusal)));
        return outcome;
      });
  // The future has to be taken before the task is moved into the pool.
  std::future<TurnOutcome> result = task.get_future();
  pool.spawn([task = std::move(task)]() mutable { task(); }, runtime::TaskKind::Long);
  return result;
}

TurnOutcome Orchestrator::run_turn(const TurnInputs& inputs, const TurnSinks& sinks,
                                   const CancelToken& abandon) const {
  internal::TurnDriver driver(*this, inputs, sinks, abandon);
  return driver.run();
}

namespace internal {

AppError turn_failure(std::string_view text) {
  return AppError(app_error::Stream{std::string(text)});
}

TurnDriver::TurnDriver(const Orchestrator& orchestrator, const TurnInputs& inputs,
                       const TurnSinks& sinks, const CancelToken& abandon)
    : orch_(orchestrator), in_(inputs), sinks_(sinks), abandon_(abandon) {
  hook_ctx_ = inputs.hook_ctx ? inputs.hook_ctx
                              : std::make_shared<const hooks::TurnHookContext>("", Json::object());
}

TurnDriver::~TurnDriver() = default;

// Sets up once, then tries the models of the chain in turn. A reply or an AppError becomes a
// filled outcome, an abandoned turn an empty one; other exceptions pass through to the caller.
TurnOutcome TurnDriver::run() {
  try {
    set_up();
    notify_routing(chat::RoutingInfo{in_.model, chain_.front(), routing_reason_, {}, 0,
                                     ladder_.max_attempts});
    for (;;) {
      // Each model starts again from the prepared messages; what an earlier model and its tools
      // added to the working list is gone. The attempt ladder is not reset here.
      reset_model_state();
      if (auto reply = run_model_rounds()) return finish(std::move(*reply));
      if (!has_next_model())
        throw turn_failure(retry::all_models_failed_message(ladder_.attempt, last_error_));
      start_next_model();
    }
  } catch (const AppError& e) {
    return std::expected<TurnResult, AppError>(std::unexpected(e));
  } catch (const TurnAbandoned&) {
    return std::nullopt;
  }
}

// Checks the account at this moment only: the permit is released on return, so later writes need a
// check of their own.
void TurnDriver::check_account() const {
  auto write = account_boundary::begin_write(generation_);
  if (!write) throw write.error();
}

// The user's stop flag is separate from the abandon token: a stop found between rounds ends the
// turn with an error text, abandonment with no outcome at all.
bool TurnDriver::stop_set() const { return in_.cancel && in_.cancel->load(); }

void TurnDriver::throw_if_abandoned() const {
  if (abandon_.is_cancelled()) throw TurnAbandoned{};
}

std::chrono::nanoseconds TurnDriver::since(MonoTime t) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock().now_mono() - t);
}

std::string TurnDriver::compose_turn_system() {
  std::string system =
      orch_.compose_system(master_prompt::turn_base_prompt(in_.system), in_.installed_skills,
                           in_.role_or_title, in_.preferred_language);
  system += long_running_block_for(in_.judged_text());
  if (in_.scope_id) {
    system += prompt::scope_block(*in_.scope_id);
    system += prompt::surface_inventory_block(*in_.scope_id);
  }
  const ToolLayer& layer = orch_.tool_layer();
  system += layer.lessons_prompt_block(in_.scope_id);
  // Learning comes after the lessons block has been built, so what this message teaches is not
  // part of this turn's own prompt. Turns not started by the user teach nothing.
  if (hook_ctx_->is_user_turn()) layer.learn_from_user_message(in_.scope_id, in_.judged_text(), generation_);
  return system;
}

// The order matters: the ledger, the prompt and the summary call use the generation, routing needs
// the provider, and the tool step may still extend the system prompt. Any failure is thrown and
// ends the turn before a model round starts.
void TurnDriver::set_up() {
  // 1. The account: the generation the front end expected, or the current one.
  generation_ = in_.account_generation
                    ? *in_.account_generation
                    : hook_ctx_->account_generation.value_or(account_boundary::generation());
  check_account();
  // 2. The spend budget.
  if (auto within = enforce_turn_budget(in_.scope_id); !within) throw within.error();
  // 3. Steering and the tool ledger.
  registration_ = std::make_unique<run_signals::TurnRegistration>(hook_ctx_->turn_key());
  ledger_ = std::make_shared<AccountScopedLedger>(
      orch_.tool_layer().tool_ledger_for_turn(in_.scope_id, hook_ctx_->turn_key()), generation_);
  // 4. The system prompt up to the lessons.
  system_ = compose_turn_system();
  // 5. The provider.
  if (llm::should_try_hosted_proxy(in_.key)) {
    provider_ = llm::Provider::OpenRouter;
  } else {
    auto active = llm::active_provider();
    if (!active) throw active.error();
    provider_ = llm::effective_provider(*active, in_.key);
  }
  // 6. Routing and the chain.
  const std::optional<std::string> choice = in_.auto_route ? std::nullopt : in_.model;
  // With automatic routing on, the model named in the inputs is ignored and passed as no choice.
  auto [routed, reason] = Orchestrator::route_model(in_.judged_text(), !in_.images.empty(), choice,
                                                    &in_.per_task_models.value(), provider_);
  routing_reason_ = std::move(reason);
  const std::string primary(llm::without_online(llm::clamp_model(provider_, routed)));
  chain_ = Orchestrator::fallback_chain(provider_, primary);
  // Keeps the chain non-empty, as run() reads its front without a check.
  if (chain_.empty()) chain_.push_back(primary);
  // 7. Attachments: videos become frames. Whether the model sees images is asked of the routed
  // model, before narrowing: a provider's stand-in for it may see less or more than it.
  attachments_ = in_.images;
  // The expansion step runs only when at least one attachment is a video; otherwise the images are
  // used as they came.
  if (std::ranges::any_of(in_.images, [](const std::string& r) { return video::is_video_path(r); })) {
    auto expanded = expand_video_attachments(in_.images, llm::model_supports_images(routed), abandon_);
    if (!expanded) throw expanded.error();
    attachments_ = std::move(*expanded);
  }
  // 8. The message list.
  const std::string summary_key = in_.scope_id.value_or("root");
  auto prepared = orch_.build_messages_compacted(
      in_.history, in_.message, attachments_, hook_ctx_.get(), in_.scope_id,
      SummaryCall{in_.key, provider_, generation_, summary_key, abandon_});
  if (!prepared) throw prepared.error();
  prepared_ = std::move(*prepared);
  // 9. The tools.
  tools_ = orch_.turn_tool_slot().gather_until(orch_, in_, system_, abandon_);
  // 10. The turn-start hook.
  hooks::fire_for(*hook_ctx_, hooks::HookEvent::TurnStarted,
                  Json{{"model", primary},
                       {"request", summarize_text(in_.message, kTurnStartRequestChars)},
                       {"images", attachments_.size()},
                       {"tools", tools_.defs.size()}});
  // 11. Tool results are data.
  const bool has_tool_message = std::ranges::any_of(prepared_, [](const Json& m) {
    // A message that is no object yields its own end iterator, so the test below is false for it
    // instead of throwing.
    const auto role = m.is_object() ? m.find("role") : m.end();
    return role != m.end() && role->is_string() && *role == "tool";
  });
  // Has to follow the tool step, which fills the tool list. The history counts as well: a turn
  // without tools still needs the rule when old tool results are in its messages.
  if (has_tool_message || !tools_.defs.empty()) system_ += master_prompt::untrusted_data_rule();
  // 12. The attempt ladder.
  ladder_ = retry::RetryLadder{};
  ladder_.max_attempts = retry::turn_max_attempts(in_.judged_text());

  purpose_ = hook_ctx_->turn_kind() == chat::ChatTurnKind::Recap ? std::string(kPurposeTeamRecap)
                                                                 : std::string(kPurposeChatTurn);
  const Json& base = hook_ctx_->base_payload();
  if (const auto agent = base.is_object() ? base.find("agent_id") : base.end();
      agent != base.end() && agent->is_string())
    agent_id_ = agent->get<std::string>();
}

// Restarts the clocks, the round number and the token totals, so limits and usage apply to one
// model and not to the whole turn. The tool outcomes are left alone.
void TurnDriver::reset_model_state() {
  working_ = prepared_;
  round_ = 0;
  counters_ = ToolRoundCounters{};
  started_ = progress_ = clock().now_mono();
  tokens_in_ = tokens_out_ = latency_ms_ = 0;
  first_token_ms_.reset();
}

RoundFit TurnDriver::round_fit() const {
  RoundFit fit;
  fit.system = system_;
  fit.model = current_model();
  fit.user_request = in_.judged_text();
  fit.round = round_;
  fit.hook_context = hook_ctx_.get();
  // The key views the scope id held by the inputs, or a literal, and not a temporary string, so it
  // stays valid after this function returns.
  fit.summary = SummaryCall{in_.key, provider_, generation_,
                            in_.scope_id ? std::string_view(*in_.scope_id) : "root", abandon_};
  return fit;
}

// Runs one model until it gives a final reply. Returns nothing when the next model should take
// over, and throws when the turn itself must end. A pass that ends in a failed call repeats the
// same round; a pass that ends in tool calls starts the next one.
std::optional<llm::StreamResult> TurnDriver::run_model_rounds() {
  static const std::vector<llm::ToolDef> kNoTools;
  for (;;) {
    check_account();
    // Not applied in round 0, where the stop flag reaches the model call through its options.
    if (round_ > 0 && stop_set()) throw turn_failure(retry::kStoppedByUser);
    throw_if_abandoned();
    // Steering and guidance lengthen the working list, so both are added before it is fitted to
    // the model.
    apply_pending_steering(hook_ctx_->turn_key(), working_);

    const std::chrono::nanoseconds s = since(started_);
    // Progress moves only on a successful call or a finished tool round, so repeated failures use
    // up the same allowance.
    const std::chrono::nanoseconds p = since(progress_);
    if (s >= kModelTimeLimit) throw turn_failure(kCeilingText);
    if (p >= kNoProgressLimit) throw turn_failure(kNoProgressText);
    // The call gets whichever allowance ends first: with 10 minutes left for the model and 4 until
    // the no-progress limit, it gets 4. The two checks above keep the result above zero.
    const std::chrono::nanoseconds call_timeout =
        std::min<std::chrono::nanoseconds>(kModelTimeLimit - s, kNoProgressLimit - p);

    drain_guidance_as_tool_pairs(*hook_ctx_, working_);
    orch_.fit_working_messages(working_, round_fit());

    ladder_.attempt += 1;
    const std::string model = current_model();
    // Shared with the stream options, and read after a failure so that the handling can tell how
    // many events had arrived.
    const auto events = std::make_shared<std::atomic<std::uint64_t>>(0);
    llm::StreamOptions options;
    if (sinks_.on_chunk) options.on_chunk = sinks_.on_chunk;
    options.partial_path = in_.partial_path;
    options.account_generation = generation_;
    options.cancel = in_.cancel;
    options.on_tool_input_delta = in_.on_tool_input_delta;
    options.event_counter = events;
    // Ends on abandonment or at the deadline, and its reason tells the two apart afterwards.
    CancelSource call_limit(abandon_, clock().now_mono() + call_timeout);
    options.token = call_limit.token();
    options.message_cache = message_cache_;
    // At the round limit no tools are offered, which pushes the model to answer in text. With a
    // limit of 3, rounds 0 to 2 have tools and round 3 has none.
    auto result = orch_.model_client().stream_with_tools(
        in_.key, model, system_, working_, round_ < kRoundLimit ? tools_.defs : kNoTools, options,
        in_.temperature, provider_);

    // Read once, so the recorded outcome and the throw below agree even if the token is cancelled
    // in between.
    const bool abandoned = abandon_.is_cancelled();
    // A reply that arrived counts as a success even when the deadline has passed meanwhile.
    const bool timed_out = !result && call_limit.token().reason() == CancelReason::TimedOut;
    usage::ModelCallOutcome outcome = usage::ModelCallOutcome::Completed;
    // Cancellation outranks the other outcomes, since a stopped or abandoned call often looks like
    // a failure too.
    if (stop_set() || abandoned) outcome = usage::ModelCallOutcome::Cancelled;
    else if (timed_out) outcome = usage::ModelCallOutcome::TimedOut;
    else if (!result) outcome = usage::ModelCallOutcome::Failed;
    // Recorded before any throw, so calls that were cut short are counted as well. The result is
    // dereferenced only for Completed, which implies that it holds a value.
    record_call(purpose_, model, outcome,
                outcome == usage::ModelCallOutcome::Completed ? &*result : nullptr);
    if (abandoned) throw TurnAbandoned{};
    if (timed_out) throw turn_failure(kModelWaitText);
    if (!result) {
      if (on_failed_call(result.error(), events->load()) == AfterFailure::NextModel)
        return std::nullopt;
      continue;
    }

    consecutive_failures_ = 0;
    no_event_streak_ = 0;
    progress_ = clock().now_mono();
    tokens_in_ += result->input_tokens;
    tokens_out_ += result->output_tokens;
    latency_ms_ += result->duration_ms;
    // Keeps the figure of this model's first successful call; later rounds do not replace it.
    if (!first_token_ms_) first_token_ms_ = result->first_byte_ms;

    // At the round limit the reply is final even if it still asks for tools.
    if (result->tool_calls.empty() || round_ >= kRoundLimit) return std::move(*result);
    // Filled by position, so the order must match the struct. The slot works through it on the
    // driver's own message list, outcomes and counters, which the next round then sees.
    ToolRoundContext round{in_,       sinks_,   tools_,      *result,    working_,
                           counters_, outcomes_, *ledger_,   generation_, model,
                           round_,    static_cast<std::uint32_t>(index_), abandon_};
    orch_.turn_tool_slot().run_round(orch_, round);
    throw_if_abandoned();
    ++round_;
    // Time spent in tools does not count against the next no-progress wait, but it still counts
    // against the model's total limit, as the start time is unchanged.
    progress_ = clock().now_mono();
  }
}

}  // namespace internal

}  // namespace zorv::orchestrator
