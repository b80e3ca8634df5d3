#pragma once
// The managed agent state shared by every command that talks to a language model: the
// process's one language-model client. Made once at start, handed to handlers through the
// dispatcher's "@orchestrator" parameter; thread-safe (the client is).

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "llm/provider.hpp"

namespace zorv::llm {
class LlmClient;
}
namespace zorv::chat {
struct EnginePricing;
}
namespace zorv::types {
struct InstalledSkill;
}
namespace zorv::chat {
struct Message;
}
namespace zorv::hooks {
class TurnHookContext;
}
namespace zorv::runtime {
class ThreadPool;
}

namespace zorv::orchestrator {

struct DesignModelContext;

struct RequestPlan;  // orchestrator/plan.hpp
struct HistoryBudget;  // orchestrator/context_window.hpp
struct SummaryCall;
struct RoundFit;
class ToolLayer;
std::shared_ptr<const ToolLayer> default_tool_layer();
class ModelClient;    // orchestrator/model_client.hpp
class TurnToolSlot;   // orchestrator/turn.hpp
struct TurnInputs;
struct TurnSinks;
struct TurnResult;

class Orchestrator {
 public:
  // A client with the default options.
  Orchestrator();
  explicit Orchestrator(std::shared_ptr<const llm::LlmClient> client);

  const llm::LlmClient& llm() const noexcept { return *llm_; }

  // Heavy work: the message (lower-cased) names a direction, strategy or engineering phrase, or
  // has at least 40 words (runs of non-white-space characters).
  static bool is_heavy_direction(std::string_view message);
  const std::shared_ptr<const llm::LlmClient>& llm_shared() const noexcept { return llm_; }

  // ---- Model routing, model prices and the request plan (routing.cpp, pricing.cpp, plan.cpp).
  // The routing functions are pure apart from reading the model catalogue; they never fail.

  // (model id, reason text)
  using RoutedModel = std::pair<std::string, std::string>;
  // The model of a turn: the user's choice when given (even empty, unchanged, "user-selected");
  // else the intent of the message (images: "analyze"; keywords: "compile", "expand"; else
  // "chat"), the per-task map's non-empty string for that intent when there is one, else the
  // intent's lane model for the provider, narrowed with clamp_model. `per_task_models` may be
  // null.
  static RoutedModel route_model(std::string_view message, bool has_images,
                                 const std::optional<std::string>& user_choice,
                                 const nlohmann::json* per_task_models, llm::Provider provider);
  // The first candidate the provider hosts, else "deepseek/deepseek-v4.1-flash".
  static std::string first_allowed_expert(llm::Provider provider,
                                          std::span<const std::string_view> candidates);
  // The primary (unchecked), then at most three hosted fallbacks from the lane candidates and
  // the catalogue, without repeats.
  static std::vector<std::string> fallback_chain(llm::Provider provider, std::string_view primary);
  // The model that summarises dropped history.
  static std::string compaction_model(llm::Provider provider);
  // Whether the chat command plans the request first: a planning keyword, or at least 501
  // bytes once lower-cased.
  static bool is_complex_request_static(std::string_view message);

  // The catalogue's price cards from OpenRouter's models list (the provider's models endpoint,
  // base overridable in the settings), fetched with `key` (bearer only when not blank). Fails
  // with the settings error, the client's transport error (time-outs included), Client
  // {status, "Cannot fetch pricing"} for a status that is not a success, or the JSON error for
  // a body that is not JSON. A body without a "data" list gives an empty list.
  [[nodiscard]] std::expected<std::vector<chat::EnginePricing>, AppError> fetch_pricing(
      std::string_view key) const;

  // The request plan of a chat turn: one model call (the model routed through `context` for
  // `provider`; `key` as for any call of that provider), recorded in the model-call ledger as
  // "chat_planning". Fails with the call's error; a reply without a usable plan is not an
  // error (it gives the single default step and no temperature). `cancel` (the turn's) ends the
  // call's transfer at once.
  [[nodiscard]] std::expected<RequestPlan, AppError> plan(
      std::string_view request, const orchestrator::DesignModelContext& context,
      llm::Provider provider, std::string_view key,
      const CancelToken& cancel = CancelToken::never()) const;
  // ---- end of routing, prices and plan

 private:
  std::shared_ptr<const llm::LlmClient> llm_;

  // ---- system prompt (system_prompt.cpp) ----
 public:
  // A turn's system prompt from its base: the base (see master_prompt::turn_base_prompt), two line
  // breaks, the installed-skills block (skills the tool layer lets shape the prompt, enabled,
  // with a non-blank prompt; titles and bodies escaped) followed by the research block, or the
  // research block alone; then the emoji rule, the role line, the language line and the identity
  // block. Never fails; reads nothing but the tool layer's attestation.
  std::string compose_system(std::string_view base, std::span<const types::InstalledSkill> skills,
                             const std::optional<std::string>& role_or_title,
                             const std::optional<std::string>& preferred_language) const;
  const ToolLayer& tool_layer() const noexcept { return *tool_layer_; }
  // Replaces the tool layer; only while no turn uses this orchestrator (start-up, test set-up).
  void set_tool_layer(std::shared_ptr<const ToolLayer> layer) { tool_layer_ = std::move(layer); }

 private:
  std::shared_ptr<const ToolLayer> tool_layer_ = default_tool_layer();
  // ---- end system prompt ----

  // ---- message list and context window (context_window.cpp, dropped_summaries.cpp,
  // attachments.cpp). Blocking; the summariser call is the only model call.
 public:
  // The history messages a turn may send: role "user" or "assistant", not marked failed.
  static std::vector<const chat::Message*> select_history(std::span<const chat::Message> history);
  // The two oldest, then from the newest back as many as fit 60,000 (content bytes plus 1,000
  // per image); the walk stops at the first that does not fit. Pure.
  static HistoryBudget budget_history(std::span<const chat::Message* const> messages);
  // The turn's message list: kept history (with the elision note, the summary when given, and
  // the "budget-elision" notice), then the new message with its attachments (at most 8). Fails
  // only when an attachment of the new message cannot be read.
  [[nodiscard]] static std::expected<std::vector<nlohmann::json>, AppError> build_messages_inner(
      std::span<const chat::Message> history, std::string_view message,
      std::span<const std::string> attachments, const hooks::TurnHookContext* hook_context,
      const std::optional<std::string>& summary, const std::optional<std::string>& scope_id);
  // build_messages_inner with a summary of the elided history (kind "history") when any was.
  [[nodiscard]] std::expected<std::vector<nlohmann::json>, AppError> build_messages_compacted(
      std::span<const chat::Message> history, std::string_view message,
      std::span<const std::string> attachments, const hooks::TurnHookContext* hook_context,
      const std::optional<std::string>& scope_id, const SummaryCall& call) const;
  // One model call (30-s limit, recorded as "compaction"; `cancel` ends it sooner) unless the
  // key's stored summary has this kind, count and span. Never fails: any problem gives no
  // summary.
  std::optional<std::string> summarize_dropped_span(std::string span, std::string_view api_key,
                                                    std::string_view summary_key,
                                                    std::string_view kind, std::uint64_t dropped,
                                                    std::uint64_t account_generation,
                                                    llm::Provider provider,
                                                    const CancelToken& cancel = CancelToken::never()) const;
  // The fitting before a round's model call: collapse ("working-set-collapse"), then the budget
  // loop; a dropped span is summarised and followed by the state card ("proactive-budget").
  void fit_working_messages(std::vector<nlohmann::json>& working, const RoundFit& fit) const;
  // After `dropped` was cut from the working list: its summary pair (when one is made), the
  // state card pair, then the notice `kind` ("proactive-budget", "context-shrink") whose id
  // ends with `id_suffix`.
  void restore_dropped_context(std::vector<nlohmann::json>& working,
                               std::span<const nlohmann::json> dropped, std::string_view kind,
                               std::string_view id_suffix, const RoundFit& fit) const;
  // A data URL for an attachment: data URLs as they are; else the image read for the model,
  // trying a bare name in the scope's chat image folder when the reference fails as given.
  [[nodiscard]] static std::expected<std::string, AppError> convert_image_to_base64(
      std::string_view reference, const std::optional<std::string>& scope_id);
  // ---- end message list and context window ----

  // ---- the agent turn (turn.cpp, attempts.cpp, turn_ending.cpp; types in turn.hpp)
 public:
  // Every model call of a turn and of the summariser goes through it.
  const ModelClient& model_client() const noexcept { return *model_client_; }
  // Replace only while no turn uses this orchestrator (start-up, test set-up).
  void set_model_client(std::shared_ptr<const ModelClient> client);
  const TurnToolSlot& turn_tool_slot() const noexcept { return *turn_tool_slot_; }
  void set_turn_tool_slot(std::shared_ptr<const TurnToolSlot> slot);

  // Runs one agent turn as a long task on `pool` and answers its outcome: the final reply with
  // its routing, the error that ended it (the turn's own failures are AppError::Stream), or
  // none when `abandon` ended it. The task is a running turn (running_turns.hpp) of the
  // inputs' generation (else the current one): an account transition abandons it too, and its
  // outcome is then the account boundary's refusal. The orchestrator must outlive the task; a
  // pool that refuses the task breaks the future's promise.
  std::future<std::optional<std::expected<TurnResult, AppError>>> execute_inner(
      TurnInputs inputs, TurnSinks sinks, runtime::ThreadPool& pool,
      CancelToken abandon = CancelToken::never()) const;
  // The same on the calling thread (the task's body).
  std::optional<std::expected<TurnResult, AppError>> run_turn(const TurnInputs& inputs,
                                                              const TurnSinks& sinks,
                                                              const CancelToken& abandon) const;

 private:
  std::shared_ptr<const ModelClient> model_client_;
  std::shared_ptr<const TurnToolSlot> turn_tool_slot_;
  // ---- end agent turn
};

}  // namespace zorv::orchestrator
