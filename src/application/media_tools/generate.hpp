#pragma once
// The media generation tool of zorv-media (generate): one image or video for a project. Served
// engine ids ("auto", "zorv:…") are handed to the Looks page's hosted catalogue and the call
// waits for its saved outputs; every other engine renders here after the optional prompt
// improvement, and the outputs become project assets, each tagged in the background, with one
// line in the project's render log.
//
// Long-running: the handler opens its own account writes for the expected generation, around
// the plan and around the final store, never across the render or the hosted wait; an account
// change meanwhile stores nothing. Failures throw AppError (the texts below, or the errors of
// the stores, engines and the Looks bridge unchanged); a render stopped by the call's token
// throws zorv::Cancelled. Threads: any but the event loop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "comfy/render_records.hpp"
#include "core/cancel.hpp"
#include "imagegen/engine_render.hpp"
#include "imagegen/engines.hpp"
#include "imagegen/owned_improver.hpp"
#include "types/free_json.hpp"

namespace zorv::types {
struct Settings;
}

namespace zorv::first_party_mcp {

inline constexpr std::string_view kGenerateNeedsProject =
    "generate needs a project - open a project chat or pass project_id (list_files for ids).";
inline constexpr std::string_view kGenerateNoAudio =
    "Audio generation is not wired to an in-process engine - image renders (any engine) and video "
    "renders (fal.ai queue models) are.";
inline constexpr std::string_view kGenerateNeedsPrompt = "generate requires a non-empty prompt.";
inline constexpr std::string_view kGenerateVideoHosted =
    "Video generation runs on the Looks page hosted catalog - pass model \"zorv:<video model>\" "
    "(list_models) or omit model to use the Looks default.";
inline constexpr std::string_view kGenerateHostedNeedsWorkspace = "Hosted generation needs an active workspace.";
inline constexpr std::string_view kGenerateReferenceSlot =
    "This workflow has a {{REF_IMAGE}} slot but no references were passed - pass references: "
    "[asset filenames] from the project's Assets (see list_assets), or remove the slot from the "
    "workflow.";
inline constexpr std::string_view kGenerateNote =
    "Saved into the project's Assets (origin \"render\"). generate ran synchronously - there is no "
    "progress channel on the builtin tool dispatch, so the call returns when the render completes.";
inline constexpr std::string_view kGenerateDirectionId = "agent:generate";

// "generate type must be image | video | audio (got \"<kind>\")."
std::string generate_bad_type(std::string_view kind);

// One resolved request.
struct GeneratePlan {
  comfy::RenderOpts opts;
  std::string project_id;
  std::string project_title;
  std::string kind;  // "image" or "video"
  std::string prompt;  // trimmed
  std::string engine;
  std::string negative;
  std::vector<std::string> references;  // file names only
  bool prompt_improve = true;
};

// A plan with what its road runs with.
struct PreparedGenerate {
  struct Hosted {
    GeneratePlan plan;
    std::string user_id;
    std::string org_id;
  };
  struct Local {
    GeneratePlan plan;
    imagegen::ImageEngine engine;
    std::optional<types::FreeJson> workflow;  // the user's ComfyUI workflow, when one applies
    std::vector<std::filesystem::path> reference_paths;  // the references inside the images folder
    std::optional<std::string> model_hint;
    imagegen::OwnedImprover improver;
  };
  std::variant<Hosted, Local> form;
};

// The requested engine: `model` trimmed when not blank, else `engine` the same way, else none.
std::optional<std::string> requested_generate_engine(const nlohmann::json& args);
// The string elements of `references`, each cut to its last path component (invalid UTF-8
// replaced); elements with none (empty, "/", ending in "..") are dropped. Pure.
std::vector<std::string> reduce_references(const nlohmann::json& args);
// `params.prompt_improve`, else `prompt_improve`, each only as a boolean; else the setting.
bool generate_prompt_improve(const nlohmann::json& args, const types::Settings& settings);

// The checks and the plan after the project is known, in order: the kind (Client 400 audio or
// the type text), the prompt (Client 400), the engine (resolve_agent_engine's refusals), its
// kind (kind_safe_engine), video only on a served or "fal:" engine (Client 400); then the render
// options, negative prompt, references and improvement flag. Reads and writes nothing.
GeneratePlan resolve_generate_plan(const nlohmann::json& args, const types::Settings& settings,
                                   std::string project_id, std::string project_title);

// The tool handler: {"count", "engine", "note", "projectId", "projectName", "promptImproved",
// "referencesUsed", "saved", "type"} on the local road, the Looks bridge's object on the hosted
// road.
nlohmann::json h_generate(const nlohmann::json& args, std::uint64_t generation,
                          const CancelToken& cancel = CancelToken::never());

// The local render with no account write held: a workflow with a reference slot and no
// references fails with Stream kGenerateReferenceSlot before anything runs; else the improver
// (the mode by the number of references), then engine_render with the outcome's prompt, its
// progress dropped. Both end with `cancel`. The engine's error comes back unchanged.
std::pair<imagegen::EngineOutput, imagegen::ImproveOutcome> run_generate(
    const PreparedGenerate::Local& prepared, const CancelToken& cancel = CancelToken::never());

// Stores a successful render under a new account write of `generation`: the project check, then
// per output in order "render_agent_<seconds>_<i>.<ext>" (the first free "-<n>" from 2 appended
// when the name is taken; a file already there is never replaced). A failed save ends the call
// with its error: earlier outputs stay, nothing is tagged or logged. Then one tagging task per
// saved asset, one render-log line (its failure ignored) and the result object.
nlohmann::json finish_generate(const PreparedGenerate::Local& prepared, const imagegen::EngineOutput& output,
                               const imagegen::ImproveOutcome& outcome, std::uint64_t generation);

// Stored outputs are tagged through registry::set_render_tagger's tagger (registry/stored_renders).

}  // namespace zorv::first_party_mcp
