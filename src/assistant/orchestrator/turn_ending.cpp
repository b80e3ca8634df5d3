// The end of a turn: the claim check with its accuracy pass, the settled text, the cited
// sources, the usage line and the routing information of the result.
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "chat/routing.hpp"
#include "chat/usage_records.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "llm/provider.hpp"
#include "orchestrator/budget.hpp"
#include "orchestrator/citations.hpp"
#include "orchestrator/internal/turn_driver.hpp"
#include "orchestrator/model_client.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/tool_layer.hpp"

namespace zorv::orchestrator::internal {

namespace {

// Kept as 64 bits so that std::min in saturated_u32 compares two values of the same type.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Clamps where a plain cast would wrap: 4294967296 becomes 4294967295 instead of 0.
std::uint32_t saturated_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min(v, kU32Max));
}

}  // namespace

// Asks the turn's current model, with an empty tool list, to rewrite the draft against the
// recorded outcomes. None means that no usable rewrite exists (no time left, stop, failure or
// blank text), and finish() then settles the draft without one. An abandoned turn leaves by
// exception instead.
std::optional<std::string> TurnDriver::accuracy_pass(const llm::StreamResult& reply,
                                                     const std::vector<Claim>& claims) {
  const auto left = [this](std::chrono::nanoseconds limit, MonoTime from) {
    return std::max(std::chrono::nanoseconds{0}, limit - since(from));
  };
  // The tighter limit wins: 100 s after the last progress and 7000 s after the start leave
  // min(800, 200) = 200 s. left() floors at zero, so an overrun never turns negative.
  const std::chrono::nanoseconds remaining =
      std::min(left(kNoProgressLimit, progress_), left(kModelTimeLimit, started_));
  // Tested before the attempt is counted, so a skipped pass neither raises the attempt number nor
  // records a call.
  if (remaining.count() == 0 || stop_set()) return std::nullopt;

  check_account();
  ladder_.attempt += 1;
  const std::string model = current_model();
  std::vector<nlohmann::json> messages =
      orch_.tool_layer().correction_messages(reply.content, outcomes_, claims);
  llm::StreamOptions options;
  options.cancel = in_.cancel;
  // One token carries both the turn's abandonment and the deadline, while the user's stop travels
  // separately in options.cancel.
  CancelSource limit(abandon_, clock().now_mono() + remaining);
  options.token = limit.token();
  auto pass = orch_.model_client().stream_with_tools(in_.key, model, kAccuracyPassPrompt,
                                                     std::move(messages), {}, options,
                                                     in_.temperature, provider_);
  const bool abandoned = abandon_.is_cancelled();
  const bool stopped = stop_set();
  // Requires a failed call, so a rewrite that arrived just as the deadline passed still counts as
  // completed.
  const bool timed_out = !pass && limit.token().reason() == CancelReason::TimedOut;
  usage::ModelCallOutcome outcome = usage::ModelCallOutcome::Completed;
  // Stop and abandonment come first: even a rewrite that arrived in full is recorded as cancelled
  // and dropped.
  if (stopped || abandoned) outcome = usage::ModelCallOutcome::Cancelled;
  else if (timed_out) outcome = usage::ModelCallOutcome::TimedOut;
  else if (!pass) outcome = usage::ModelCallOutcome::Failed;
  // Recorded before the throw below, so an abandoned call is accounted for too. Completed implies
  // that pass holds a value, which makes the dereference valid.
  record_call(kPurposeClaimCorrection, model, outcome,
              outcome == usage::ModelCallOutcome::Completed ? &*pass : nullptr);
  if (abandoned) throw TurnAbandoned{};
  // The outcome is tested first because pass may hold an error, and its content may only be read
  // after that.
  if (outcome != usage::ModelCallOutcome::Completed || text::trim(pass->content).empty())
    return std::nullopt;
  latency_ms_ += pass->duration_ms;
  tokens_in_ += pass->input_tokens;
  tokens_out_ += pass->output_tokens;
  return std::move(pass->content);
}

// The token counts are the turn's running totals, not those of the reply, so this must run after
// the accuracy pass has added its own. The outcome of the write is discarded and cannot change the
// reply.
void TurnDriver::write_usage_line(const llm::StreamResult& reply) const {
  chat::TurnUsageDelta delta;
  delta.timestamp = timefmt::rfc3339(clock().now_utc());
  delta.model = std::string(llm::without_online(reply.model));
  delta.tokens_in = saturated_u32(tokens_in_);
  delta.tokens_out = saturated_u32(tokens_out_);
  delta.latency_ms = latency_ms_;
  delta.rounds = round_;
  delta.tool_calls = counters_.completed;
  chat::TurnPhaseTimings phases;
  phases.ttft_ms = first_token_ms_;
  (void)record_turn_delta_with_phases_guarded(delta, phases, generation_);
}

TurnResult TurnDriver::finish(llm::StreamResult reply) {
  const Verdict verdict =
      orch_.tool_layer().check_reply_for_request(reply.content, outcomes_, in_.judged_text());
  if (!verdict.verified()) {
    const std::uint64_t in_before = tokens_in_;
    const std::uint64_t out_before = tokens_out_;
    std::optional<std::string> corrected = accuracy_pass(reply, verdict.claims);
    if (corrected) {
      // Adds only what the pass consumed: a reply of 1000 tokens with totals going from 5000 to
      // 5600 becomes 1600. The sum is done in 64 bits before clamping.
      reply.input_tokens = saturated_u32(std::uint64_t{reply.input_tokens} + tokens_in_ - in_before);
      reply.output_tokens =
          saturated_u32(std::uint64_t{reply.output_tokens} + tokens_out_ - out_before);
    }
    // Runs with or without a rewrite, so an unverified draft is settled even when the pass gave
    // nothing.
    reply.content = orch_.tool_layer().settle_for_request(reply.content, corrected, outcomes_,
                                                          in_.judged_text());
  }
  // Appended after settling, so neither the claim check nor the rewrite sees the source list.
  reply.content = append_sources(reply.content, extract_url_citations(reply.citations.value()));
  write_usage_line(reply);

  TurnResult result;
  result.routing.requested_model = in_.model;
  result.routing.routed_model = current_model();
  result.routing.reason = chat::final_routing_reason(routing_reason_, index_, failed_calls_ + 1,
                                                     ladder_.max_attempts);
  result.routing.fallbacks_tried = fallbacks_tried_;
  // Includes the accuracy pass, which raised the ladder's attempt, whereas the reason above is
  // built from the failed calls.
  result.routing.attempts_used = ladder_.attempt;
  result.routing.max_attempts = ladder_.max_attempts;
  result.reply = std::move(reply);
  return result;
}

}  // namespace zorv::orchestrator::internal
