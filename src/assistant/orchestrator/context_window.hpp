#pragma once
// zorv::orchestrator context window: the model-facing message list of an agent turn and its
// fitting into the model's context window. At set-up the history is chosen by a character
// budget (the two oldest messages and as many of the newest as fit; the elided middle announced
// and summarised); every round, old tool results are collapsed once they pass 200,000 bytes and
// the oldest messages are dropped while a bytes ÷ 4 estimate passes 80% of the window. Each
// step that leaves context out fires a "session.compacted" hook. Messages are nlohmann::json
// objects (sorted keys). The history budget and Orchestrator's list-building members are in
// orchestrator.hpp; everything here is pure apart from the hook firing. Any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "llm/provider.hpp"

namespace zorv::chat {
struct Message;
}
namespace zorv::hooks {
class TurnHookContext;
}

namespace zorv::orchestrator {

// What budget_history keeps: the oldest (at most 2) and the newest messages that fit, both in
// thread order, and how many lie between them. Borrowed: the history must outlive it.
struct HistoryBudget {
  std::vector<const chat::Message*> head;
  std::vector<const chat::Message*> tail;
  std::size_t elided = 0;
};

// The turn's summariser call: its key ("" for the hosted proxy), provider and account
// generation; the summaries are kept under the scope id ("root" without one).
struct SummaryCall {
  std::string_view api_key;
  llm::Provider provider = llm::Provider::OpenRouter;
  std::uint64_t account_generation = 0;
  std::string_view summary_key = "root";
  CancelToken cancel;  // the turn's: its end ends the summary's call
};

// What the per-round fitting of a working list needs of its turn.
struct RoundFit {
  std::string_view system;        // the turn's final system prompt
  std::string_view model;         // the model of this round
  std::string_view user_request;  // for the state card
  std::uint32_t round = 0;
  const hooks::TurnHookContext* hook_context = nullptr;
  SummaryCall summary;
};

inline constexpr std::size_t kHistoryHeadMessages = 2;
inline constexpr std::uint64_t kHistoryBudgetChars = 60000;
inline constexpr std::uint64_t kImageCharge = 1000;
inline constexpr std::uint64_t kCollapseThresholdBytes = 200000;
inline constexpr std::size_t kUncollapsedToolResults = 8;
inline constexpr std::size_t kCollapsePreviewChars = 160;
inline constexpr std::size_t kShrinkKeepAtLeast = 8;
inline constexpr std::uint64_t kBytesPerToken = 4;
inline constexpr std::string_view kCollapsedPrefix = "[collapsed earlier tool result";

// The elision note and the summary texts the turn puts into the conversation.
std::string elision_note_text(std::size_t elided);
std::string history_summary_text(std::size_t elided, std::string_view summary);
std::string working_summary_text(std::string_view summary);

// (bytes of the system prompt, string contents, text parts and call arguments, plus 1,000 per
// image part) ÷ 4, rounded down.
std::uint64_t estimate_prompt_tokens(std::string_view system,
                                     const std::vector<nlohmann::json>& messages);

// Collapses the oldest non-empty tool results (the newest 8 are kept) into one-line
// placeholders while the tool results' bytes pass 200,000; answers how many were collapsed.
std::size_t collapse_old_tool_results(std::vector<nlohmann::json>& messages);

// The model's context window × 4 ÷ 5.
std::uint64_t context_token_budget(std::string_view model);

// Drops the oldest messages (keeping two thirds, at least 8, through shrink_working_messages)
// while the estimate passes `budget`; answers the dropped messages in order.
std::vector<nlohmann::json> drop_to_budget(std::vector<nlohmann::json>& messages,
                                           std::string_view system, std::uint64_t budget);

// The guidance queued by hooks, each text wrapped for "zorv-hooks", joined by "\n", then a blank
// line and the result; the result unchanged when nothing is queued.
std::string prepend_pending_guidance(const hooks::TurnHookContext& context, std::string result);

// Fires "session.compacted" with {compaction_id: "{turn key}:{kind}:{suffix}", kind, ...fields}
// through the context; without one, under a random UUID and without a turn context.
void fire_compaction_notice(const hooks::TurnHookContext* context, std::string_view kind,
                            std::string_view id_suffix, const nlohmann::json& fields);

}  // namespace zorv::orchestrator
