/*
 * Turns one finished model call into a JSON line and appends it to a capped ledger.
 * record_model_call opens an account-scoped write for the call's generation, then build_line joins
 * the context, the response if there is one, and the account owner taken from neighbours(). A
 * refused write, an oversized line or a failed append ends the recording without telling the
 * caller.
 */
#include "usage/model_calls.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "usage/internal/files.hpp"
#include "usage/neighbours.hpp"

namespace zorv::usage {
namespace {

// A missing value becomes JSON null, so its key still appears in the line. This overload copies
// the context's borrowed text; the one below takes owned strings.
nlohmann::json opt_text(const std::optional<std::string_view>& v) {
  return v ? nlohmann::json(std::string(*v)) : nlohmann::json(nullptr);
}

nlohmann::json opt_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// nlohmann::json keeps object keys sorted, which is the order the line is written in.
std::string build_line(const ModelCallContext& c, ModelCallOutcome outcome,
                       const ModelCallResponse* r, std::optional<std::string> account_id) {
  nlohmann::json context = {
      {"account_generation", c.account_generation},
      {"agent_id", opt_text(c.agent_id)},
      {"attempt", c.attempt},
      {"fallback_index", c.fallback_index},
      {"purpose", std::string(c.purpose)},
      {"requested_model", std::string(c.requested_model)},
      {"round", c.round},
      {"scope_id", opt_text(c.scope_id)},
      {"selected_model", opt_text(c.selected_model)},
      {"session_id", std::string(c.session_id)},
  };
  // Without a response the token counts and latency are null, not 0, so a call that returned
  // nothing differs from one that used 0 tokens.
  nlohmann::json line = {
      {"timestamp", timefmt::rfc3339(clock().now_utc())},
      {"request_id", ids::uuid_v4()},
      {"account_id", opt_text(account_id)},
      {"context", std::move(context)},
      {"outcome", std::string(outcome_name(outcome))},
      {"hosted_job_id", r ? opt_text(r->hosted_job_id) : nlohmann::json(nullptr)},
      {"response_model", r ? opt_text(r->model) : nlohmann::json(nullptr)},
      {"tokens_in", r ? nlohmann::json(r->tokens_in) : nlohmann::json(nullptr)},
      {"tokens_out", r ? nlohmann::json(r->tokens_out) : nlohmann::json(nullptr)},
      {"latency_ms", r ? nlohmann::json(r->latency_ms) : nlohmann::json(nullptr)},
  };
  return json::dump_compact(line);
}

}  // namespace

std::string_view outcome_name(ModelCallOutcome outcome) {
  switch (outcome) {
    case ModelCallOutcome::Completed: return "completed";
    case ModelCallOutcome::Failed: return "failed";
    case ModelCallOutcome::Cancelled: return "cancelled";
    case ModelCallOutcome::TimedOut: return "timed_out";
  }
  return "failed";
}

void record_model_call(const ModelCallContext& context, ModelCallOutcome outcome,
                       const ModelCallResponse* response) noexcept {
  try {
    // `guard` stays in scope until the append has returned, so the line is written inside the
    // account's write.
    auto guard = account_boundary::begin_write(context.account_generation);
    if (!guard) return;
    std::string line = build_line(context, outcome, response, neighbours()->local_account_owner());
    // Measured in bytes on the finished line: 8192 is kept, 8193 is dropped whole, since a cut
    // line would no longer parse.
    if (line.size() > kMaxModelCallLine) return;
    auto appended = fsutil::append_jsonl_capped(fsutil::data_root() / kModelCallsFile, line,
                                                kModelCallsCap, kModelCallsBackups);
    if (!appended) internal::telemetry_log()->warn("model attribution could not be saved");
  } catch (...) {
    // Attribution never reaches the model call it records (allocation failure is the only
    // thing that can throw here).
  }
}

}  // namespace zorv::usage
