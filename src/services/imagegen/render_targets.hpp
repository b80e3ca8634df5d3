#pragma once
// zorv::imagegen render targets: for one saved look of a project, the engine that renders it,
// the user's ComfyUI workflow that applies, and the project images handed along as references;
// and the improver's modality key for a number of references. Shared by the look render, its
// prompt preview and the agent's owned look render, so that all of them choose alike.
//
// Reads the workflow file and the project's asset listing on every call; keeps nothing.
// Threads: any.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::types {
struct Settings;
}
namespace zorv::directions_store {
struct DirectionArtifact;
}

namespace zorv::imagegen {

// The most reference images a look hands to its engine.
inline constexpr std::size_t kMaxLookReferences = 3;

struct RenderTargets {
  std::string engine;                      // as chosen, untrimmed
  std::optional<nlohmann::json> workflow;  // only for a ComfyUI id with a workflow file
  bool needs_reference = false;            // the workflow has a "{{REF_IMAGE}}" slot
  std::vector<std::string> references;     // file names, best match first
};

// The engine id is the overrides' "engine" when that is a JSON string, else the settings'
// `render_engine`; "comfy" when that is missing or blank. The workflow comes from
// workflow_template (its Stream errors thrown as they are). The project's assets are listed,
// and up to kMaxLookReferences chosen by pick_references for the query "{name} {base_prompt}
// {direction terms}", only for a cloud engine or a workflow with a reference slot.
// Throws AppError: the workflow file's errors and the asset listing's, unchanged.
RenderTargets render_targets(const types::Settings& settings, std::string_view project_id,
                             const directions_store::DirectionArtifact& artifact);

// "TEXT:IMAGE" without references, "IMAGE:IMAGE" with one, "IMAGE,IMAGE:IMAGE" with more.
std::string_view reference_modality(std::size_t count);

}  // namespace zorv::imagegen
