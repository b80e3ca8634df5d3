#pragma once
// The front end's commands over workspace paths, images and thumbnails: each takes the
// command's arguments already read and checked by the dispatcher, answers the JSON result and
// throws AppError on failure. The application registers them (app/workspace_commands.hpp).
//
// Threads: the immediate ones run on the event loop, the task ones (thumbnails, image reading)
// on a worker; none takes a lock or an account generation.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::workspace {

nlohmann::ordered_json list_workspaces_cmd();
nlohmann::ordered_json create_workspace_cmd(std::string_view name, std::string_view description);
nlohmann::ordered_json delete_workspace_cmd(std::string_view id);
nlohmann::ordered_json update_brief_cmd(std::string_view workspace_id, std::string_view content);
nlohmann::ordered_json get_chat_images_dir_cmd(std::string_view context_id);
// `size` defaults to 512. The path is admitted as image reading admits paths.
nlohmann::ordered_json get_thumbnail_cmd(std::string_view path, std::optional<std::uint64_t> size);
nlohmann::ordered_json read_image_base64_cmd(std::string_view path);

}  // namespace zorv::workspace
