/*
 * Answers prompt-improvement requests without running an improver: the final prompt is the text as
 * given, and status and detail say why. prepare_owned_improver picks the state that
 * maybe_improve_owned later turns into an outcome, and to_json writes that outcome out.
 * improver_model_hint stands apart and derives a model name from the engine id or the settings.
 */
#include "imagegen/owned_improver.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "types/settings.hpp"

namespace zorv::imagegen {

std::string_view improve_status_name(ImproveStatus status) {
  switch (status) {
    case ImproveStatus::Disabled: return "disabled";
    case ImproveStatus::Applied: return "applied";
    case ImproveStatus::Fallback: return "fallback";
  }
  return "fallback";
}

nlohmann::ordered_json to_json(const ImproveOutcome& o) {
  // An absent value becomes JSON null, so its key is still written.
  auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out;
  out["final_prompt"] = o.final_prompt;
  out["raw_prompt"] = o.raw_prompt;
  out["status"] = std::string(improve_status_name(o.status));
  out["improver_id"] = opt(o.improver_id);
  out["mapped_model"] = opt(o.mapped_model);
  out["mode"] = o.mode;
  out["modality"] = o.modality;
  out["detail"] = opt(o.detail);
  return out;
}

OwnedImprover prepare_owned_improver(const types::Settings&, bool prompt_improve) {
  if (!prompt_improve) return {OwnedImprover::NotRequested{}};
  return {OwnedImprover::Unavailable{std::string(kImproverNotAvailable)}};
}

ImproveOutcome maybe_improve_owned(const std::optional<std::string>&,
                                   const std::optional<std::string>& mode,
                                   const std::optional<std::string>&, std::string_view modality,
                                   std::string_view prompt, const OwnedImprover& improver,
                                   bool enabled, const CancelToken&) {
  ImproveOutcome out;
  out.final_prompt = std::string(prompt);
  out.raw_prompt = std::string(prompt);
  out.mode = mode ? *mode : std::string(kDefaultImproveMode);
  out.modality = std::string(modality);
  // A disabled improver or a blank prompt returns before status or detail is set.
  if (!enabled || text::trim(prompt).empty()) return out;
  out.status = ImproveStatus::Fallback;
  // NotRequested can still arrive here with `enabled` true, when preparation was told not to
  // improve; it gets its own detail text.
  if (const auto* u = std::get_if<OwnedImprover::Unavailable>(&improver.state))
    out.detail = u->reason;
  else if (std::holds_alternative<OwnedImprover::NotRequested>(improver.state))
    out.detail = "prompt improver credentials were not prepared";
  else
    out.detail = std::string(kImproverNotAvailable);
  return out;
}

std::optional<std::string> improver_model_hint(const types::Settings& settings,
                                               std::string_view engine_id) {
  // The engine id wins over the checkpoint: "openrouter:a/b" gives "a/b". A bare "openai:" gives
  // an empty string, not none.
  for (const std::string_view prefix : {std::string_view("openai:"), std::string_view("openrouter:")})
    if (engine_id.starts_with(prefix)) return std::string(engine_id.substr(prefix.size()));
  if (!settings.comfyui_checkpoint) return std::nullopt;
  std::filesystem::path path(*settings.comfyui_checkpoint);
  // "dir/model.safetensors/" still names the model file; ".." names no file.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  // For "dir/model.safetensors/" the step above leaves "dir/model.safetensors", and the stem is
  // "model". Only the last extension goes, so "base.v1.ckpt" gives "base.v1". A path of "/" has no
  // file name and gives none.
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return text::from_utf8_lossy(path.stem().native());
}

}  // namespace zorv::imagegen
