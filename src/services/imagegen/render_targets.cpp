/*
 * Works out what one look render needs, each step deciding whether the next is taken: the engine
 * id settles whether a workflow file is read, and the workflow settles whether the project's
 * images are listed. The ranking itself is left to pick_references. Nothing is kept between calls.
 */
#include "imagegen/render_targets.hpp"

#include <fmt/format.h>

#include "comfy/workflow.hpp"
#include "core/text.hpp"
#include "directions/direction_artifact.hpp"
#include "imagegen/engines.hpp"
#include "imagegen/render_opts.hpp"
#include "registry/assets.hpp"
#include "types/settings.hpp"

namespace zorv::imagegen {

namespace {

std::string look_engine(const types::Settings& settings,
                        const directions_store::DirectionArtifact& artifact) {
  std::optional<std::string> candidate;
  if (artifact.overrides) {
    const nlohmann::json& overrides = artifact.overrides->value();
    if (overrides.is_object()) {
      const auto it = overrides.find("engine");
      if (it != overrides.end() && it->is_string()) candidate = it->get<std::string>();
    }
  }
  // The settings count only when the overrides have no string "engine". An override of " " is
  // still a candidate, so with a render_engine of "fal:x" the result is kComfyId, not "fal:x".
  if (!candidate) candidate = settings.render_engine;
  if (!candidate || text::trim(*candidate).empty()) return std::string(kComfyId);
  return std::move(*candidate);
}

std::vector<std::string> look_references(std::string_view project_id,
                                         const directions_store::DirectionArtifact& artifact) {
  const std::vector<types::AssetEntry> assets = registry::list_project_assets(project_id);
  std::vector<RefAsset> candidates;
  candidates.reserve(assets.size());
  for (const types::AssetEntry& asset : assets) candidates.push_back(ref_asset(asset));
  const std::string query = fmt::format("{} {} {}", artifact.name, artifact.base_prompt,
                                        direction_terms(artifact.direction.value()));
  return pick_references(query, candidates, kMaxLookReferences);
}

}  // namespace

RenderTargets render_targets(const types::Settings& settings, std::string_view project_id,
                             const directions_store::DirectionArtifact& artifact) {
  RenderTargets out;
  out.engine = look_engine(settings, artifact);
  // Cloud engines skip this block and go straight to the references.
  if (!is_cloud_engine(out.engine)) {
    auto workflow = workflow_template(settings, out.engine);
    if (!workflow) throw std::move(workflow.error());
    out.workflow = std::move(*workflow);
    // Without a workflow or a reference slot no image is handed along, so both returns leave
    // `references` empty and spare the asset listing, which can throw.
    if (!out.workflow) return out;
    out.needs_reference = comfy::template_wants_reference(*out.workflow);
    if (!out.needs_reference) return out;
  }
  out.references = look_references(project_id, artifact);
  return out;
}

std::string_view reference_modality(std::size_t count) {
  // Three references give the same key as two.
  if (count == 0) return "TEXT:IMAGE";
  if (count == 1) return "IMAGE:IMAGE";
  return "IMAGE,IMAGE:IMAGE";
}

}  // namespace zorv::imagegen
