#include "tools/image_payload.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"

namespace zorv::first_party_mcp {

nlohmann::json image_payload(std::string_view project_id, std::string_view node_id, std::uint32_t width,
                             std::uint32_t height, std::string_view encoded, std::string_view mime_type) {
  nlohmann::json out = nlohmann::json::object();  // a sorted map: the keys come out ascending
  out["bytes"] = encoded.size();
  out["data"] = hash::base64_encode(encoded);
  out["fileId"] = std::string(project_id);
  out["height"] = height;
  out["mimeType"] = std::string(mime_type);
  out["nodeId"] = std::string(node_id);
  out["renderer"] = "offline-svg";
  out["width"] = width;
  return out;
}

}  // namespace zorv::first_party_mcp
