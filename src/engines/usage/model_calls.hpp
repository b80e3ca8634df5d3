#pragma once
// The model-call attribution ledger: one key-sorted JSON line per language-model call of the
// agent machinery in "model-calls.jsonl" under the data root (4 MiB, 2 rotated backups), saying
// which account, scope, session, agent and purpose the call served and how it ended. Nothing in
// the application reads it back.
//
// Recording is best effort: it never fails or throws, writes under an account-scoped write for
// the call's generation (a refused write records nothing), leaves out lines over 8192 bytes and
// logs a failed append as a warning. Any thread; appends are serialised by the JSON-lines lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::usage {

inline constexpr std::string_view kModelCallsFile = "model-calls.jsonl";
inline constexpr std::uint64_t kModelCallsCap = 4 * 1024 * 1024;
inline constexpr std::size_t kModelCallsBackups = 2;
inline constexpr std::size_t kMaxModelCallLine = 8192;

// The caller's description of one call. Borrowed texts: they must outlive the recording call.
struct ModelCallContext {
  std::uint64_t account_generation = 0;
  std::optional<std::string_view> scope_id;
  std::string_view session_id;
  std::optional<std::string_view> agent_id;  // "planner" for the design-session planner
  std::string_view purpose;                  // "chat_turn", "team_worker", "learning_distill", ...
  std::optional<std::string_view> selected_model;
  std::string_view requested_model;
  std::uint32_t round = 0;
  std::uint32_t attempt = 1;
  std::uint64_t fallback_index = 0;  // 0 = first choice
};

enum class ModelCallOutcome { Completed, Failed, Cancelled, TimedOut };

// "completed", "failed", "cancelled", "timed_out".
std::string_view outcome_name(ModelCallOutcome outcome);

// What the ledger reads of a completion result.
struct ModelCallResponse {
  std::optional<std::string> model;          // the model that answered
  std::optional<std::string> hosted_job_id;  // the hosted chat proxy's job id
  std::uint32_t tokens_in = 0;
  std::uint32_t tokens_out = 0;
  std::uint64_t latency_ms = 0;
};

// Records one finished call; `response` when the call returned one, whatever the outcome.
void record_model_call(const ModelCallContext& context, ModelCallOutcome outcome,
                       const ModelCallResponse* response = nullptr) noexcept;

}  // namespace zorv::usage
