#pragma once
// zorv::orchestrator agent turn: the inputs, sinks and result of Orchestrator::execute_inner,
// which runs one agent turn from the user's message to the final reply (set-up, the models of
// the fallback chain with their streamed rounds, retries and switches, the claim check and the
// usage line), the turn's limits and failure texts, and the seam through which the turn's tools
// are gathered and a round's tool calls run.
//
// Threads: a turn is one task; its sinks are called on it, one at a time, and must not block.
// The stop flag is only read; the abandon token (the scheduler's fire limit, shutdown) ends the
// turn at its next wait with its model call, and the turn then returns nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/message.hpp"
#include "chat/routing.hpp"
#include "chat/tool_call_event.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "llm/provider.hpp"
#include "llm/stream.hpp"
#include "orchestrator/claims.hpp"
#include "orchestrator/tool_target.hpp"
#include "types/free_json.hpp"
#include "types/tool_config.hpp"

namespace zorv::hooks {
class TurnHookContext;
}

namespace zorv::orchestrator {

class Orchestrator;
class TurnToolLedger;

// ---- limits and texts
inline constexpr std::uint32_t kRoundLimit = 300;
inline constexpr std::chrono::seconds kNoProgressLimit{900};
inline constexpr std::chrono::seconds kModelTimeLimit{7200};
inline constexpr std::size_t kTurnStartRequestChars = 200;
inline constexpr std::uint32_t kConsecutiveFailureLimit = 9;
inline constexpr std::chrono::milliseconds kBackoffSlice{250};
inline constexpr std::string_view kTurnLogTarget = "zorv_lib::orchestrator";
inline constexpr std::string_view kNoProgressText =
    "the turn timed out after 15 minutes without progress: please retry";
inline constexpr std::string_view kCeilingText = "the turn hit its 2-hour ceiling: please retry";
inline constexpr std::string_view kModelWaitText =
    "the turn timed out waiting on the model: please retry";
inline constexpr std::string_view kPurposeChatTurn = "chat_turn";
inline constexpr std::string_view kPurposeTeamRecap = "team_recap";
inline constexpr std::string_view kPurposeClaimCorrection = "claim_correction";
inline constexpr std::string_view kAccuracyPassPrompt =
    "You are the final accuracy pass on an Zorv assistant reply. Rewrite the draft as a concise "
    "customer-facing outcome summary. Preserve work confirmed by successful results. Replace "
    "unsupported completion claims with what could not be confirmed; never leave the false claim "
    "followed by a correction. A failed or missing result does not prove that nothing changed, "
    "because an operation may partially succeed. Do not echo tool or server identifiers, "
    "arguments, raw errors, payloads, stack traces, or internal implementation details. These "
    "outcomes cover only THIS turn: preserve explicit references to earlier work. Preserve links, "
    "code examples and the exact existing <action> or <tool_call> blocks; those blocks are "
    "pending app work, not proof of completion. Never invent results, ids, counts, links or "
    "paths, or introduce action blocks. Do not use em dashes. Return ONLY the revised reply "
    "text.";

// What the caller hands a turn.
struct TurnInputs {
  std::string key;  // provider API key; may be empty (the hosted proxy decides)
  std::string message;  // what the model receives as the new user message
  // The user's own text when `message` wraps it in context (a project digest, the home
  // context); none when the message is the user's text as it is.
  std::optional<std::string> user_text;
  std::vector<std::string> images;  // attachment references of the message
  std::vector<chat::Message> history;
  std::optional<std::string> model;  // the user's choice
  bool auto_route = false;           // true: `model` is ignored
  bool web_tools = false;
  std::optional<std::string> system;  // the chat command's base system prompt
  std::vector<types::InstalledSkill> installed_skills;
  std::optional<std::string> role_or_title;
  std::optional<std::string> preferred_language;
  types::FreeJson per_task_models;
  float temperature = 0.7F;
  std::optional<std::string> scope_id;
  // Shared with the caller (guidance queued by hooks reaches the running turn). Null: a context
  // with an empty turn key and an empty base payload.
  std::shared_ptr<const hooks::TurnHookContext> hook_ctx;
  llm::StopFlag cancel;  // the user's stop; may be null
  std::optional<std::filesystem::path> partial_path;
  // The account generation the turn was admitted for; none: the hook context's, else the
  // current one at set-up. The turn's writes are refused once it has moved on.
  std::optional<std::uint64_t> account_generation;
  llm::OnToolInputDelta on_tool_input_delta;

  // The text that routing, the task and heavy-work tests, the long-running block, lesson
  // learning, the claim check and the state card read: the user's own text, never the context
  // composed around it.
  std::string_view judged_text() const noexcept { return user_text ? *user_text : message; }
};

// Where a turn reports progress. Empty callbacks are skipped.
struct TurnSinks {
  std::function<void(const llm::StreamChunk&)> on_chunk;
  std::function<void(const chat::RoutingInfo&)> on_routing;
  std::function<void(const chat::ToolCallEvent&)> on_tool_event;
  std::function<void(const chat::RetryEvent&)> on_retry;
};

// The final reply (content settled, sources appended) with its routing information.
struct TurnResult {
  llm::StreamResult reply;
  chat::RoutingInfo routing;
};

// None when the turn was abandoned; else its result or the error that ended it.
using TurnOutcome = std::optional<std::expected<TurnResult, AppError>>;

// ---- the tools of a turn (chosen at its set-up) and a round's tool calls

struct TurnTools {
  std::vector<llm::ToolDef> defs;
  ToolTargets targets;
};

// Per model of the chain; reset when a model starts.
struct ToolRoundCounters {
  std::uint32_t call_index = 0;     // numbers the calls across the model's rounds
  std::uint32_t synthetic_ids = 0;  // the number of the next "zorv_synth_{n}"
  std::set<std::string> seen_ids;
  std::uint32_t completed = 0;  // calls that ran and returned a result
  std::uint32_t screened_clean = 0;
  std::uint32_t screened_flagged = 0;
  std::uint32_t screened_unscreened = 0;
};

// What one round's tool calls work on; everything is the running turn's.
struct ToolRoundContext {
  const TurnInputs& inputs;
  const TurnSinks& sinks;
  const TurnTools& tools;
  const llm::StreamResult& reply;
  std::vector<nlohmann::json>& working;
  ToolRoundCounters& counters;
  std::vector<ToolOutcome>& outcomes;
  TurnToolLedger& ledger;
  std::uint64_t account_generation = 0;
  std::string_view model;
  std::uint32_t round = 0;          // the round counter (events show it plus one)
  std::uint32_t chain_position = 0;  // the ledger's attempt
  const CancelToken& abandon;
};

// The turn's tool seam. The default offers no tools and answers every call with the error of a
// name that no server provides.
class TurnToolSlot {
 public:
  virtual ~TurnToolSlot() = default;
  // The tools offered to the model; may append to the system prompt (the page-scope paragraph).
  virtual TurnTools gather(const Orchestrator& orchestrator, const TurnInputs& inputs,
                           std::string& system) const;
  // gather() for a turn that may be stopped meanwhile: `stop` (the turn's token) ends the waits
  // of the gathering, such as a server's tool listing. The default is gather().
  virtual TurnTools gather_until(const Orchestrator& orchestrator, const TurnInputs& inputs,
                                 std::string& system, const CancelToken& stop) const;
  // Appends the assistant message with the reply's calls and one tool message per call, in
  // call order; adds their outcomes; sends their events.
  virtual void run_round(const Orchestrator& orchestrator, ToolRoundContext& round) const;
};

std::shared_ptr<const TurnToolSlot> default_turn_tool_slot();

// "Error: no enabled MCP server provides the tool "{}" (it may have been removed or disabled in
// Settings → Skills → MCP)."
std::string no_tool_target_text(std::string_view tool);

}  // namespace zorv::orchestrator
