#pragma once
// zorv::first_party_mcp::image_payload: the result object of the tools that hand the agent a
// rendered picture (screenshots): the encoded image as Base64 with its size and origin. Pure;
// any thread.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_mcp {

// {"bytes","data","fileId","height","mimeType","nodeId","renderer","width"} in that (ascending)
// order: the byte count, standard Base64 with padding, the project id, the pixel size, the MIME
// type, the node id and "offline-svg".
nlohmann::json image_payload(std::string_view project_id, std::string_view node_id, std::uint32_t width,
                             std::uint32_t height, std::string_view encoded, std::string_view mime_type);

}  // namespace zorv::first_party_mcp
