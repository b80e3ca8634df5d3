#pragma once
// zorv::imagegen owned improver: the prompt-improvement step before a render on an owned engine
// (ComfyUI, OpenAI, OpenRouter, fal), its prepared credentials, and the target model the
// improver writes for (improver_model_hint).
//
// The language-model rewrite is not built yet: prepare_owned_improver prepares nothing usable
// and maybe_improve_owned always hands back the prompt unchanged, as a fallback whose detail is
// kImproverNotAvailable when improvement was asked for. Callers already pass everything the
// rewrite will need (hint, modality, credentials, cancel token), so they stay as they are when it
// arrives.
// Threads: any; nothing here keeps state. Nothing fails.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "llm/provider.hpp"

namespace zorv::types {
struct Settings;
}

namespace zorv::imagegen {

inline constexpr std::string_view kImproverNotAvailable = "prompt improver not available yet";
inline constexpr std::string_view kDefaultImproveMode = "balanced";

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

enum class ImproveStatus { Disabled, Applied, Fallback };
// "disabled", "applied", "fallback".
std::string_view improve_status_name(ImproveStatus status);

struct ImproveOutcome {
  std::string final_prompt;  // the prompt to render with
  std::string raw_prompt;    // the prompt passed in
  ImproveStatus status = ImproveStatus::Disabled;
  std::optional<std::string> improver_id;
  std::optional<std::string> mapped_model;
  std::string mode;
  std::string modality;
  std::optional<std::string> detail;  // why the improver fell back
};

// Keys in field order; absent optional fields are null.
nlohmann::ordered_json to_json(const ImproveOutcome& outcome);

// NotRequested when `prompt_improve` is off; otherwise the credentials the rewrite will use
// (for now Unavailable with kImproverNotAvailable).
OwnedImprover prepare_owned_improver(const types::Settings& settings, bool prompt_improve);

// The prompt to render with. Disabled (prompt unchanged, no detail) when `enabled` is off or the
// prompt is blank; otherwise, until the rewrite is built, Fallback with the prompt unchanged and
// kImproverNotAvailable as detail. `mode` defaults to "balanced". An ended `cancel` makes no
// difference to the answer: the caller checks its token after the step.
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
