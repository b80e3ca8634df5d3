#pragma once
// Image parts of model-facing messages: which models take images, and the degraded list (image
// parts replaced by a short note) for those that do not. Pure functions; any thread.

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::llm {

bool model_supports_images(std::string_view model);
// None when the list can go as it is (the model takes images, or no message holds an image
// part); otherwise the degraded list, message for message.
std::optional<std::vector<nlohmann::json>> gate_images_for_model(
    std::string_view model, const std::vector<nlohmann::json>& messages);
// Each message whose "content" list holds image parts gets them removed and one note part
// appended that counts them; every other message is copied unchanged.
std::vector<nlohmann::json> degrade_image_parts(const std::vector<nlohmann::json>& messages);

}  // namespace zorv::llm
