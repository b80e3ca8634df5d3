/*
 * Builds progress records and turns a status into a JSON object whose keys keep their insertion
 * order.
 */
#include "comfy/render_records.hpp"

#include <nlohmann/json.hpp>

namespace zorv::comfy {

RenderProgress RenderProgress::make(std::string phase, std::string message,
                                    std::optional<float> progress) {
  return RenderProgress{std::move(phase), std::move(message), std::nullopt, progress};
}

nlohmann::ordered_json to_json(const ComfyStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["reachable"] = status.reachable;
  // An absent version becomes an explicit null, so the key is present either way.
  out["version"] = status.version ? nlohmann::ordered_json(*status.version) : nullptr;
  out["checkpoints"] = status.checkpoints;
  out["message"] = status.message;
  return out;
}

}  // namespace zorv::comfy
