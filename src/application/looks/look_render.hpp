#pragma once
// zorv::looks look_render: what the Look tools share. The JSON form of a Look and its list row;
// the plan of a render (engine, references, options, negative prompt, improver flag) resolved
// from a tool's arguments; the body of a render this process runs itself (prompt improver, then
// the engine); and the status messages of a render the front end runs on a hosted engine, with
// the listener that hands a waiting run the statuses of its own request.
//
// Failures throw AppError (the texts below, or the errors of the stores and engines called,
// unchanged); a render ended by its token throws zorv::Cancelled.
// Threads: any. Only LookStatusListener keeps state: its channel is filled on the event loop and
// read by the one thread that waits on it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "comfy/render_records.hpp"
#include "core/cancel.hpp"
#include "directions/direction_artifact.hpp"
#include "imagegen/engine_render.hpp"
#include "imagegen/engines.hpp"
#include "imagegen/owned_improver.hpp"
#include "json/json.hpp"
#include "types/free_json.hpp"

namespace zorv::types {
struct Settings;
}
namespace zorv::shell {
class AppHandle;
}

namespace zorv::looks {

// The back end asks the front end to run a hosted Look render with the first; the front end
// reports on it with the second.
inline constexpr std::string_view kLooksRunRequestedEvent = "zorv://looks-run-requested";
inline constexpr std::string_view kLooksRunStatusEvent = "zorv://looks-run-status";

inline constexpr std::string_view kRenderLookNeedsId = "render_look requires lookId.";
inline constexpr std::string_view kReferenceSlotUnmatched =
    "This workflow has a {{REF_IMAGE}} slot but no reference image matched this look - tag "
    "project assets so one matches, or remove the slot from the workflow.";

// Client 404 `Look "<id>" not found in this file - call list_looks for the ids.`
AppError look_not_found(std::string_view look_id);

// The Look as the Look tools answer with it: "basePrompt", "compiledPrompt", "createdAt",
// "file" (the project id), "fromTemplate" (null without a template reference, else {"id",
// "title"}, each that member of the reference as stored, null when missing), "look" (the id),
// "name", "overrides" (as stored, null when absent) and "renders" (the file names). A null
// reference or overrides value counts as absent. Never fails.
nlohmann::json look_json(std::string_view project_id, const directions_store::DirectionArtifact& look);

// One row of a Look listing: "createdAt", "fromTemplate" and "hasOverrides" (whether the
// template reference and the overrides are present), "id", "mode", "name", "renders" (their
// number). Never fails.
nlohmann::json look_list_row(const directions_store::DirectionArtifact& look);

// Everything a render of a saved Look needs before an engine is resolved.
struct RenderLookPlan {
  comfy::RenderOpts opts;
  std::string project_id;
  directions_store::DirectionArtifact look;
  std::string engine;                       // as render_targets chose it
  std::vector<std::string> references;      // file names in the project's images, at most three
  std::string negative;
  std::optional<types::FreeJson> workflow;  // the API-format ComfyUI workflow, when one applies
  bool requires_reference = false;          // the workflow has a "{{REF_IMAGE}}" slot
  bool prompt_improve = false;
};

// In this order: the project (resolve_project, its error unchanged); the Look id from `lookId`,
// else `look_id` (trimmed, non-blank strings; Client 400 kRenderLookNeedsId); the Look
// (directions_store::get_direction; any failure is look_not_found of the trimmed id); the
// render targets (their error unchanged); the parameters (the Look's overrides when an object,
// else {}, with "batch" replaced by a non-negative integer `batch` argument); the options
// (opts_from_params, the aspect taken from the Look's "/composition/aspect_ratio" string only
// when the options have none); the improver flag (a present `prompt_improve` decides, the
// setting when it is not a boolean; else the same for `promptImprove`; else the setting); the
// negative prompt of the settings.
RenderLookPlan resolve_render_look_plan(const nlohmann::json& args, const types::Settings& settings);

// A plan with what the render runs with.
struct PreparedRenderLook {
  RenderLookPlan plan;
  imagegen::ImageEngine image_engine;
  std::vector<std::filesystem::path> reference_paths;  // the plan's references, full paths
  std::optional<std::string> model_hint;               // improver_model_hint of the engine
  std::optional<std::string> brand_learnings;          // absent when there are none
  imagegen::OwnedImprover improver;
};

// A reference slot without a reference fails with Stream kReferenceSlotUnmatched before anything
// else runs. Otherwise the improver over the Look's compiled prompt (the modality from the number
// of reference paths, the default mode, enabled by the plan's flag), then engine_render with the
// outcome's final prompt; both end with `cancel`. The engine's error comes back unchanged.
std::pair<imagegen::EngineOutput, imagegen::ImproveOutcome> run_render_look(
    const PreparedRenderLook& prepared, const CancelToken& cancel = CancelToken::never());

// One status message of a hosted Look run.
struct HostedLookStatus {
  std::string request_id;
  // "delivered" or "partial": ended with outputs; "error" or "refused": ended without; any other
  // value: progress.
  std::string status;
  std::vector<std::string> saved;  // file names saved into the project's assets
  std::optional<std::uint64_t> count;
  std::optional<std::string> error;
  bool operator==(const HostedLookStatus&) const = default;
};

inline constexpr std::size_t kMaxLookStatusBytes = 1u << 20;

// The status in `payload_text`, or nothing when it is not one: over kMaxLookStatusBytes, not
// JSON, trailing text after the value, a missing `requestId` or `status`, a repeated key, a value
// of the wrong type.
std::optional<HostedLookStatus> read_hosted_look_status(std::string_view payload_text);

// The statuses of one hosted run. Made before kLooksRunRequestedEvent is emitted: it listens for
// kLooksRunStatusEvent on the application and puts each readable status whose `requestId`
// equals the run's request id (byte for byte) into the run's channel, which has no bound and one
// reader; anything else is dropped without a word. Destroying it stops the listening and closes
// the channel: a status that arrives later is dropped. A handle without an application delivers
// nothing. next() is for one thread at a time; the rest may run anywhere.
class LookStatusListener {
 public:
  LookStatusListener(const shell::AppHandle& app, std::string request_id);
  ~LookStatusListener();
  LookStatusListener(const LookStatusListener&) = delete;
  LookStatusListener& operator=(const LookStatusListener&) = delete;

  const std::string& request_id() const { return request_id_; }
  // The oldest status not yet taken, waiting for one while `cancel` goes on; nothing once it has
  // ended with none waiting.
  std::optional<HostedLookStatus> next(const CancelToken& cancel);

  struct Channel;

 private:
  std::string request_id_;
  std::shared_ptr<Channel> channel_;
  std::unique_ptr<shell::AppHandle> app_;
  std::uint64_t listener_id_ = 0;
};

}  // namespace zorv::looks

template <> struct zorv::json::Describe<zorv::looks::HostedLookStatus> {
  using S = zorv::looks::HostedLookStatus;
  static constexpr std::string_view name = "HostedLookStatus";
  static constexpr auto fields = ::zorv::json::field_table(
      field("requestId", &S::request_id), field("status", &S::status),
      field("saved", &S::saved, Default()), field("count", &S::count, Default()),
      field("error", &S::error, Default()));
};
