/*
 * Decides whether a message list can go to a model as it is and, if not, rebuilds it without
 * images. gate_images_for_model asks model_supports_images first and scans the messages only for a
 * model that takes none, so the list is copied only when something must be removed.
 */
#include "llm/images.hpp"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/provider.hpp"

namespace zorv::llm {

namespace images_detail {

bool is_image_part(const nlohmann::json& part) {
  if (!part.is_object()) return false;
  auto type = part.find("type");
  return type != part.end() && type->is_string() && *type == "image_url";
}

bool has_image_parts(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return false;
  for (const auto& part : *content) {
    if (is_image_part(part)) return true;
  }
  return false;
}

std::string image_note(std::size_t removed) {
  return "[" + std::to_string(removed) +
         " image(s) not sent: the routed model cannot process images. Describe what you need "
         "seen, or suggest switching to a vision-capable model.]";
}

}  // namespace images_detail

bool model_supports_images(std::string_view model) {
  const std::string_view base = without_online(model);
  if (base == kDorezModel || base == kDorezProModel || base == "meta/muse-glimmer-30b" ||
      base == "meta/muse-spark-1.3") {
    return true;
  }
  // The size must equal the number of entries: a spare slot would be an empty view, which every
  // name starts with, so every model would pass. The dot in "xai/grok-4." lets "xai/grok-4.1"
  // match but not "xai/grok-4".
  static constexpr std::array<std::string_view, 8> kPrefixes = {
      "anthropic/",         "openai/gpt-5",       "google/gemini-3",  "xai/grok-4.",
      "moonshot/kimi-k2.6", "moonshot/kimi-k2.7", "moonshot/kimi-k3", "zhipu/glm-5.3-flash"};
  for (auto p : kPrefixes) {
    if (model.starts_with(p)) return true;
  }
  return false;
}

std::optional<std::vector<nlohmann::json>> gate_images_for_model(
    std::string_view model, const std::vector<nlohmann::json>& messages) {
  if (messages.empty() || model_supports_images(model)) return std::nullopt;
  for (const auto& m : messages) {
    if (images_detail::has_image_parts(m)) return degrade_image_parts(messages);
  }
  return std::nullopt;
}

std::vector<nlohmann::json> degrade_image_parts(const std::vector<nlohmann::json>& messages) {
  std::vector<nlohmann::json> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    if (!images_detail::has_image_parts(m)) {
      out.push_back(m);
      continue;
    }
    nlohmann::json copy = nlohmann::json::object();
    // Copies the other members only, so the image data in "content" is not duplicated.
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (it.key() != "content") copy[it.key()] = it.value();
    }
    nlohmann::json parts = nlohmann::json::array();
    std::size_t removed = 0;
    for (const auto& part : m.at("content")) {
      if (images_detail::is_image_part(part)) {
        ++removed;
      } else {
        parts.push_back(part);
      }
    }
    // A list of text, image, image becomes text and a note counting 2. The note also keeps a
    // message that held only images from ending up with an empty list.
    parts.push_back({{"type", "text"}, {"text", images_detail::image_note(removed)}});
    copy["content"] = std::move(parts);
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace zorv::llm
