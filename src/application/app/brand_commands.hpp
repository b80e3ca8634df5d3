#pragma once
// Handlers of the brand screen's commands: analyze_brand_cmd and rerun_brand_cmd (one brand
// analysis of a client under the client's entity lock, guarded against an account or workspace
// change before and after, its outcome left in the client's telemetry log and last-error file
// and announced as "brand-analyzed"); get_brand_input_cmd, set_brand_input_cmd and
// get_brand_last_error_cmd (the saved brand input and the last failure, each under an account
// write for the current generation); and generate_brand_guidelines_cmd (a one-page guidelines
// draft from the questionnaire answers and the client's brain, one model call, nothing
// written). Call register_brand_commands once at start-up, before the first command is
// dispatched.
//
// Threads: the analysis commands and the guidelines command run as tasks on the worker pool and
// block their thread; an analysis holds the client's entity lock until it has answered, and no
// account write while the analyzer runs.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "brand_analyzer/brand_records.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::memory {
class MemoryEngine;
}

namespace zorv::app {

class Dispatcher;

// The model named on every telemetry line of an analysis, whichever models the analyzer used.
inline constexpr std::string_view kBrandTelemetryModel = "deepseek/deepseek-v4.1-flash";
inline constexpr std::string_view kBrandTelemetryStep = "brand_analysis";
inline constexpr std::string_view kDeepResearchIncomplete =
    "Some deep-research passes were unavailable";
inline constexpr std::string_view kRestartMode = "restart";
inline constexpr std::string_view kAddonMode = "addon";

inline constexpr std::string_view kGuidelinesModel = "zhipu/glm-5.3-flash";
inline constexpr float kGuidelinesTemperature = 0.2F;
inline constexpr std::string_view kGuidelinesQuery = "brand guidelines";

// The system prompt of the guidelines draft.
inline constexpr std::string_view kGuidelinesSystemPrompt =
    "You draft a compact brand-guidelines working document (the one-page card genre, not the "
    "30-section book) for a creative studio's client. You get the client's answers to a "
    "guided questionnaire and a context block of what is already known about the brand "
    "(profile facts ranked by provenance, memories, learnings, documents).\n"
    "\n"
    "Hard rules:\n"
    "- Output ONLY the markdown document. No commentary, no code fences.\n"
    "- Title `# <Client> \u2014 Brand Guidelines`, then the line `v1 (draft) \u00b7 <date> "
    "\u00b7 owner: <owner>`; the owner from the answers; `owner:` left out when none was "
    "given.\n"
    "- Sections, in this order, each under a `## ` heading: The one line, Foundation, Voice, "
    "Visuals, Where it lives, Open questions.\n"
    "- Tables over prose: every rule row has a \"why\" column; do and don't in pairs; "
    "quantified limits, not impressions.\n"
    "- Never invent: write only sections whose question was answered or whose data is in the "
    "context block; an unanswered area is a one-line stub beginning \"To decide\" under Open "
    "questions. Visuals codify only what is on file (palette hexes, type roles, files by "
    "name) \u2014 a gap there reads \"To decide\", not a suggestion.\n"
    "- Restate the one quotable line where it's relevant \u2014 as promise, value "
    "proposition, tone reference.\n"
    "- Keep the whole document under 6000 characters.";
static_assert(kGuidelinesSystemPrompt.size() == 1282, "the guidelines prompt is 1,282 bytes");

void register_brand_commands(Dispatcher& dispatcher);

// The success line of an analysis in the client's telemetry log (scope "client:<id>"): the
// fixed model, half of `tokens_used` (rounded down) as tokens in and as tokens out, success =
// deep_research_complete, kDeepResearchIncomplete as the error when it is false, step
// kBrandTelemetryStep. A failed append is ignored. Opens no write: the caller holds one.
void record_brand_analysis_result(std::string_view client_id,
                                  const brand_analyzer::BrandAnalysisResult& result);

// The record of a failed analysis, only while the client still belongs to `expected_org_id`
// under `expected_generation` (begin_client_origin_command; its refusal records nothing): the
// last-error file (persist_last_error_detail without raw text, so an earlier raw text stays)
// and the failure line (no tokens, success false, the error's message()). Never fails.
void record_brand_analysis_failure(std::string_view client_id, const AppError& error,
                                   std::uint64_t expected_generation,
                                   std::string_view expected_org_id);

// The guidelines draft of one client: the active provider's key (its error first), the
// registry's first client with the id (Client 404 "Client <id> not found"; any organisation),
// the client's brain block for kGuidelinesQuery (left out when it cannot be assembled), one user
// message from memory::guideline_request_body, kGuidelinesModel clamped to the active provider,
// kGuidelinesTemperature on the engine's model client; the reply trimmed at both ends. Throws
// AppError: the key, the registry, the provider setting and the model call's errors unchanged.
std::string compose_guidelines(const memory::MemoryEngine& engine, std::string_view client_id,
                               const nlohmann::json& answers,
                               const std::optional<std::string>& section,
                               const CancelToken& cancel = CancelToken::never());

// Test support: the analysis step of the brand commands (BrandAnalyzer::analyze_and_build_profile
// on a fresh analyzer with the public address policy). Set while no analysis runs; an empty
// function restores the real one.
using BrandAnalysisRun = std::function<std::expected<brand_analyzer::BrandAnalysisResult, AppError>(
    const brand_analyzer::BrandEmitter& emitter, const shell::AppHandle& app, std::string_view key,
    std::string_view client_id, brand_analyzer::BrandInput input,
    std::optional<std::vector<std::string>> focus_gaps, std::uint64_t generation,
    const research::ResearchContext& research_context, const CancelToken& cancel)>;
void set_brand_analysis_for_testing(BrandAnalysisRun run);

}  // namespace zorv::app
