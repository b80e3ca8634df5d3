#pragma once
// The managed agent state shared by every command that talks to a language model: the
// process's one language-model client. Made once at start, handed to handlers through the
// dispatcher's "@orchestrator" parameter; thread-safe (the client is).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "llm/provider.hpp"

namespace zorv::llm {
class LlmClient;
}
namespace zorv::chat {
struct EnginePricing;
}
namespace zorv::subagents {
struct DesignModelContext;
}
namespace zorv::types {
struct InstalledSkill;
}

namespace zorv::orchestrator {

struct RequestPlan;  // orchestrator/plan.hpp
class ToolLayer;
std::shared_ptr<const ToolLayer> default_tool_layer();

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
  // error (it gives the single default step and no temperature).
  [[nodiscard]] std::expected<RequestPlan, AppError> plan(
      std::string_view request, const subagents::DesignModelContext& context,
      llm::Provider provider, std::string_view key) const;
  // ---- end of routing, prices and plan

 private:
  std::shared_ptr<const llm::LlmClient> llm_;

  // ---- system prompt (system_prompt.cpp) ----
 public:
  // Stage 2 of a turn's system prompt: the base (see master_prompt::turn_base_prompt), two line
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
};

}  // namespace zorv::orchestrator
