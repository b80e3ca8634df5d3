// Model attempts within a turn: what the turn does after a failed call (back-off, the one
// context shrink, the circuit breaker, the switch to the next model or the end), the events and
// hooks of each retry and switch, and the model-call log.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "chat/retry.hpp"
#include "chat/routing.hpp"
#include "core/log.hpp"
#include "hooks/fire.hpp"
#include "hooks/turn_hook_context.hpp"
#include "orchestrator/dropped_summaries.hpp"
#include "orchestrator/internal/turn_driver.hpp"
#include "orchestrator/orchestrator.hpp"

namespace zorv::orchestrator::internal {

namespace {

using Json = nlohmann::json;

// The reason is a separate argument because a switch reports the ladder's reason to the hooks, not
// the one inside the event.
Json retried_hook_payload(const chat::RetryEvent& event, std::string_view reason) {
  return Json{{"attempt", event.attempt}, {"max_attempts", event.max_attempts},
              {"model", event.model},     {"kind", event.kind},
              {"reason", reason},         {"wait_ms", event.wait_ms}};
}

}  // namespace

void TurnDriver::notify_routing(const chat::RoutingInfo& routing) const {
  if (sinks_.on_routing) sinks_.on_routing(routing);
}

// Logs one model call with the turn's position at that moment: round, attempt and place in the
// fallback chain. It therefore has to run before on_failed_call or start_next_model moves those
// counters.
void TurnDriver::record_call(std::string_view purpose, std::string_view model,
                             usage::ModelCallOutcome outcome,
                             const llm::StreamResult* result) const {
  usage::ModelCallContext context;
  context.account_generation = generation_;
  if (in_.scope_id) context.scope_id = *in_.scope_id;
  context.session_id = hook_ctx_->turn_key();
  if (agent_id_) context.agent_id = *agent_id_;
  context.purpose = purpose;
  context.selected_model = model;
  // The model asked for, which can differ from the selected one after a fallback; it is empty when
  // the turn named none.
  context.requested_model = in_.model ? std::string_view(*in_.model) : std::string_view();
  context.round = round_;
  context.attempt = ladder_.attempt;
  context.fallback_index = index_;
  // Without a stream result the call is logged with its outcome but no response data.
  if (result) {
    const usage::ModelCallResponse response = llm::to_model_call_response(*result);
    usage::record_model_call(context, outcome, &response);
  } else {
    usage::record_model_call(context, outcome);
  }
}

// Announces a move to another model. The sink gets the event as built, while the hooks get the
// ladder's reason, summarized with kSwitchReasonChars as its limit.
void TurnDriver::send_switch(const chat::RetryEvent& event, std::string_view ladder_reason) {
  if (sinks_.on_retry) sinks_.on_retry(event);
  hooks::fire_for(*hook_ctx_, hooks::HookEvent::TurnRetried,
                  retried_hook_payload(event,
                                       summarize_text(ladder_reason, chat::kSwitchReasonChars)));
}

void TurnDriver::send_same_model_retry(const retry::Retry& step) {
  const chat::RetryEvent event =
      chat::same_model_retry_event(ladder_.attempt, ladder_.max_attempts, current_model(),
                                   step.reason, step.wait_ms, step.shrink);
  if (sinks_.on_retry) sinks_.on_retry(event);
  hooks::fire_for(*hook_ctx_, hooks::HookEvent::TurnRetried,
                  retried_hook_payload(event, event.reason));
}

// Sleeps in slices so that a stop or an abandoned turn is noticed during a long wait. A wait of
// two and a half slices checks and sleeps three times, the last time for half a slice. A wait of 0
// returns at once, without a check.
void TurnDriver::serve_backoff(std::uint64_t wait_ms) {
  auto left = std::chrono::nanoseconds(std::chrono::milliseconds(wait_ms));
  while (left.count() > 0) {
    if (stop_set()) throw turn_failure(retry::kStoppedByUser);
    throw_if_abandoned();
    const auto slice = std::min<std::chrono::nanoseconds>(left, kBackoffSlice);
    clock().sleep_for(slice);
    left -= slice;
  }
}

// Decides what follows a failed call: it throws to end the turn, or returns whether to retry the
// same model or move on. The back-off is served in here, so RetrySameModel means the caller can
// call again at once. NextModel leaves index_ as it was; start_next_model does the move.
TurnDriver::AfterFailure TurnDriver::on_failed_call(const AppError& error, std::uint64_t events) {
  last_error_ = error.message();
  ++consecutive_failures_;
  ++failed_calls_;
  // Counts failures in a row that produced no stream event at all; a single event before the
  // failure resets it.
  no_event_streak_ = events == 0 ? no_event_streak_ + 1 : 0;

  const retry::NextStep step = ladder_.on_error(error);
  // Giving up throws the original error unchanged, while an exhausted ladder wraps it in a message
  // with the attempt count.
  if (std::holds_alternative<retry::GiveUp>(step)) throw error;
  if (std::holds_alternative<retry::Exhausted>(step))
    throw turn_failure(retry::all_models_failed_message(ladder_.attempt, error.message()));

  const auto log = log::logger(kTurnLogTarget);
  if (const auto* next = std::get_if<retry::NextModel>(&step)) {
    log->warn("Model {} failed, trying fallback: {}", current_model(), error.message());
    // Replaces the raw message stored above with the ladder's reason, which start_next_model puts
    // into its routing reason or its stop message.
    last_error_ = next->reason;
    // At the end of the chain there is no model to name, so no event is sent, yet NextModel is
    // still returned. Reading chain_ at index_ + 1 depends on this check.
    if (has_next_model()) {
      send_switch(chat::fallback_retry_event(ladder_.attempt, ladder_.max_attempts,
                                             chain_[index_ + 1], next->reason),
                  next->reason);
    }
    return AfterFailure::NextModel;
  }

  const retry::Retry& retry_step = std::get<retry::Retry>(step);
  last_error_ = retry_step.reason;
  // The ladder would allow another retry, but a model that keeps failing without any event is
  // skipped. This stands before the total limit below, so when both are reached the turn switches
  // instead of ending.
  if (no_event_streak_ >= chat::kCircuitOpenFailures) {
    log->warn("Model {} failed {} times with no stream events, opening the circuit: {}",
              current_model(), chat::kCircuitOpenFailures, error.message());
    if (has_next_model()) {
      send_switch(chat::circuit_open_retry_event(ladder_.attempt, ladder_.max_attempts,
                                                 chain_[index_ + 1]),
                  retry_step.reason);
    }
    return AfterFailure::NextModel;
  }
  if (consecutive_failures_ >= kConsecutiveFailureLimit)
    throw turn_failure(retry::all_models_failed_message(ladder_.attempt, error.message()));

  // An overflowing context is cut before the retry. If nothing more can be cut, the same model
  // would be sent the same messages, so the turn moves on.
  if (retry_step.shrink) {
    auto kept = retry::shrink_working_messages(working_, retry::kShrinkKeep);
    if (!kept) {
      log->warn("Model {} context-overflowed with minimal history, trying fallback: {}",
                current_model(), error.message());
      return AfterFailure::NextModel;
    }
    // Takes the kept messages to be the tail of working_. With 20 messages and 8 kept, the first
    // 12 are moved into dropped. This has to happen before working_ is replaced, which would
    // discard them.
    const std::size_t dropped_count = working_.size() - kept->size();
    std::vector<Json> dropped(std::make_move_iterator(working_.begin()),
                              std::make_move_iterator(working_.begin() + dropped_count));
    working_ = std::move(*kept);
    // Runs after the replacement, since it is given the shortened working_ together with what was
    // cut from it.
    orch_.restore_dropped_context(working_, dropped, "context-shrink",
                                  std::to_string(ladder_.attempt), round_fit());
  }
  // Sent before the wait, so listeners learn of the retry and its wait_ms while the back-off is
  // still running.
  send_same_model_retry(retry_step);
  serve_backoff(retry_step.wait_ms);
  return AfterFailure::RetrySameModel;
}

// Makes the next model in the chain current. index_ moves on without a bounds check, so the caller
// must know that another model exists.
void TurnDriver::start_next_model() {
  // A stop set after the last failure ends the turn here, with the last error kept in the message.
  if (stop_set()) {
    std::string text(retry::kStoppedByUser);
    text += ". Last error: ";
    text += last_error_;
    throw turn_failure(text);
  }
  // The new model starts with its own retries, shrinks and no-event streak. The attempt number and
  // consecutive_failures_ are left as they are, so those limits span the models.
  ladder_.transient_retries = 0;
  ladder_.shrinks = 0;
  no_event_streak_ = 0;
  ++index_;
  fallbacks_tried_.push_back(current_model());
  notify_routing(chat::RoutingInfo{
      in_.model, current_model(),
      chat::fallback_routing_reason(ladder_.attempt, ladder_.max_attempts, last_error_),
      fallbacks_tried_, ladder_.attempt, ladder_.max_attempts});
}

}  // namespace zorv::orchestrator::internal
