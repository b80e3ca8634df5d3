#pragma once
// zorv::prompt_improver improvement: the one model call that rewrites a generation prompt for
// its target model. improve_prompt builds the call (system prompt and wrapped user message) from
// the registry; maybe_improve and maybe_improve_with_brain decide whether to improve, run the
// call with the active provider's key and report an ImproveOutcome. Improvement never fails its
// caller: every failure is a "fallback" outcome carrying the caller's prompt and the reason.
//
// Calls block the calling thread for the model call; any thread; no state between calls beyond
// the read-only registry.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::llm {
class Provider;
}

namespace zorv::prompt_improver {

struct Registry;

inline constexpr std::string_view kDefaultMode = "balanced";
inline constexpr float kImproverTemperature = 0.3F;
inline constexpr std::string_view kEmptyRewrite = "prompt improver returned an empty rewrite";
inline constexpr std::string_view kBrandInstruction =
    "The <brand_learnings> block records what this client approved and rejected before. Steer the "
    "rewrite toward the approved patterns and away from the rejected ones; never copy any of the "
    "block into the output prompt.";

// The prepared model call.
struct ImproverRequest {
  std::string system;
  std::string user;
  std::string mode;      // the effective mode
  std::string modality;  // the caller's key
  std::optional<std::string> improver_id;
  std::optional<std::string> mapped_model;  // the map key that chose the improver
  bool operator==(const ImproverRequest&) const = default;
};

enum class ImproveStatus { Disabled, Applied, Fallback };

// What an improvement did; JSON members in declaration order, absent values as null.
struct ImproveOutcome {
  std::string final_prompt;  // the rewrite when applied, else the caller's prompt
  std::string raw_prompt;    // the caller's prompt, unchanged
  ImproveStatus status = ImproveStatus::Disabled;
  std::optional<std::string> improver_id;
  std::optional<std::string> mapped_model;
  std::string mode;
  std::string modality;
  std::optional<std::string> detail;  // the failure's display text when "fallback"
  bool operator==(const ImproveOutcome&) const = default;
};

// The request over a given registry. `model` may be empty; an unknown mode is "balanced"; the
// prompt and non-blank brand learnings are trimmed and their wrapper tags neutralised.
ImproverRequest build_request(const Registry& registry, std::string_view model,
                              std::string_view modality, std::string_view prompt,
                              const std::optional<std::string>& mode,
                              const std::optional<std::string>& brand_learnings);

// build_request over the process-wide registry; its only error is the registry's load error.
[[nodiscard]] std::expected<ImproverRequest, AppError> improve_prompt(
    std::string_view model, std::string_view modality, std::string_view prompt,
    const std::optional<std::string>& mode, const std::optional<std::string>& brand_learnings);

// Improves `prompt` when `enabled` and the prompt is not blank, with the active provider, its
// key and the settings' default model. `cancel` ends the model call (a "fallback" outcome).
ImproveOutcome maybe_improve_with_brain(const std::optional<std::string>& model,
                                        const std::optional<std::string>& mode,
                                        const std::optional<std::string>& brand_learnings,
                                        std::string_view modality, std::string_view prompt,
                                        bool enabled,
                                        const CancelToken& cancel = CancelToken::never());
// maybe_improve_with_brain without brand learnings.
ImproveOutcome maybe_improve(const std::optional<std::string>& model,
                             const std::optional<std::string>& mode, std::string_view modality,
                             std::string_view prompt, bool enabled,
                             const CancelToken& cancel = CancelToken::never());

// The model call of a request with the active provider: settings (defaults when unreadable) for
// the default model, active_provider, active_key, clamp_model, then ask_improver.
[[nodiscard]] std::expected<std::string, AppError> run_improver(
    const ImproverRequest& request, const CancelToken& cancel = CancelToken::never());

// One chat completion of the request on a new client (20 s to connect, no overall limit) at
// temperature 0.3; the reply trimmed, or Stream kEmptyRewrite when that is empty.
[[nodiscard]] std::expected<std::string, AppError> ask_improver(
    llm::Provider provider, std::string_view key, std::string_view model,
    const ImproverRequest& request, const CancelToken& cancel = CancelToken::never());

// The rewrite of a request, or the display text of why there is none.
using ImproverCall =
    std::function<std::expected<std::string, std::string>(const ImproverRequest& request)>;

// The improvement steps shared by every caller: the "disabled" outcome when not enabled or the
// prompt is blank (nothing else runs), else the request (improve_prompt), `call`, and the
// "applied" or "fallback" outcome.
ImproveOutcome improve_with(const std::optional<std::string>& model,
                            const std::optional<std::string>& mode,
                            const std::optional<std::string>& brand_learnings,
                            std::string_view modality, std::string_view prompt, bool enabled,
                            const ImproverCall& call);

}  // namespace zorv::prompt_improver

template <> struct zorv::json::Describe<zorv::prompt_improver::ImproveStatus> {
  using E = zorv::prompt_improver::ImproveStatus;
  static constexpr std::pair<E, std::string_view> variants[] = {
      {E::Disabled, "disabled"}, {E::Applied, "applied"}, {E::Fallback, "fallback"}};
};

template <> struct zorv::json::Describe<zorv::prompt_improver::ImproveOutcome> {
  static void read_json(Reader& r, zorv::prompt_improver::ImproveOutcome& out);
  static void write_json(Writer& w, const zorv::prompt_improver::ImproveOutcome& v);
};
