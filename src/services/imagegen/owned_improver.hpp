#pragma once
// zorv::imagegen owned improver: the prompt-improvement step before a render on an owned engine
// (ComfyUI, OpenAI, OpenRouter, fal), its prepared credentials, and the target model the
// improver writes for (improver_model_hint). The request and the model call are the prompt
// improver's (prompt_improver/improve.hpp); this step runs them with credentials prepared once
// per render or run.
// Threads: any; nothing here keeps state. Nothing fails: every problem is a "fallback" outcome
// with the prompt unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "llm/provider.hpp"
#include "prompt_improver/improve.hpp"

namespace zorv::types {
struct Settings;
}

namespace zorv::chat {
struct RenderSpendEntry;
}  // namespace zorv::chat

namespace zorv::imagegen {

inline constexpr std::string_view kDefaultImproveMode = prompt_improver::kDefaultMode;
inline constexpr std::string_view kImproverNotPrepared =
    "prompt improver credentials were not prepared";

// The improver's credentials, prepared once per render or run. The key travels only inside
// this value: never logged, shown or stored.
struct OwnedImprover {
  struct NotRequested {};
  struct Ready {
    std::string key;
    std::string model;
    llm::Provider provider = llm::Provider::OpenRouter;
  };
  struct Unavailable {
    std::string reason;
  };
  std::variant<NotRequested, Ready, Unavailable> state;
};

using prompt_improver::ImproveOutcome;
using prompt_improver::ImproveStatus;
// "disabled", "applied", "fallback".
std::string_view improve_status_name(ImproveStatus status);

// Keys in field order; absent optional fields are null.
nlohmann::ordered_json to_json(const ImproveOutcome& outcome);

// The prompt fields of a render's spend entry from the improvement's outcome: nothing when it
// was disabled; applied: the raw and improved prompts and the improver; fallback: the raw prompt
// and "fallback:<improver>" ("unknown" when none).
void note_improvement(chat::RenderSpendEntry& entry, const ImproveOutcome& outcome);

// NotRequested when `prompt_improve` is off. Otherwise the settings are read afresh (retrying):
// the provider is their `ai_provider`, the key active_key's, and the model the given settings'
// `default_model` when not blank (else the fallback model) through clamp_model; a failure of
// either read is Unavailable with its display text.
OwnedImprover prepare_owned_improver(const types::Settings& settings, bool prompt_improve);

// The prompt to render with. Disabled (prompt unchanged, no detail, nothing read) when `enabled`
// is off or the prompt is blank; otherwise the improver's request for `model_hint` and one model
// call with the prepared credentials: Applied with the trimmed rewrite, or Fallback with the
// prompt unchanged and why (the Unavailable reason, kImproverNotPrepared, the call's error with
// every copy of the key replaced by redaction::kRedactedMarker, the empty rewrite). `mode`
// defaults to "balanced". `cancel` ends the model call (a Fallback); the caller checks its token
// after the step.
ImproveOutcome maybe_improve_owned(const std::optional<std::string>& model_hint,
                                   const std::optional<std::string>& mode,
                                   const std::optional<std::string>& learning_digest,
                                   std::string_view modality, std::string_view prompt,
                                   const OwnedImprover& improver, bool enabled,
                                   const CancelToken& cancel = CancelToken::never());

// The image model an engine id renders with, for the improver's template: the rest after
// "openai:" or "openrouter:" (exact bytes, possibly empty); else the file stem of the settings'
// `comfyui_checkpoint` when its path has a file name (invalid UTF-8 replaced by U+FFFD); else
// none. Never fails.
std::optional<std::string> improver_model_hint(const types::Settings& settings,
                                               std::string_view engine_id);

}  // namespace zorv::imagegen
