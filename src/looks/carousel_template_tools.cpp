#include "looks/carousel_template_tools.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "carousel_templates/image_slots.hpp"
#include "carousel_templates/manifest.hpp"
#include "carousel_templates/pack_store.hpp"
#include "core/error.hpp"
#include "tools/results.hpp"

namespace zorv::looks {

namespace {

bool asks(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

nlohmann::json h_get_carousel_template(const nlohmann::json& args) {
  const std::optional<std::string> pack_id = first_party_mcp::arg_str(args, "pack_id");
  if (!pack_id) throw carousel_templates::invalid("pack_id required.");
  const std::optional<std::string> page_id = first_party_mcp::arg_str(args, "page_id");
  if (!page_id) {
    auto manifest = carousel_templates::get(*pack_id);
    if (!manifest) throw manifest.error();
    return carousel_templates::manifest_value(*manifest);
  }
  if (asks(args, "thumbnail")) throw AppError::config("the template thumbnail is not available yet");
  if (asks(args, "editable")) throw AppError::config("the template editor document is not available yet");
  auto slots = carousel_templates::image_slots(*pack_id, *page_id);
  if (!slots) throw slots.error();
  return nlohmann::json{{"image_slots", carousel_templates::to_json(*slots)}};
}

}  // namespace zorv::looks
