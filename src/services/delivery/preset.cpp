/*
 * Maps DeliveryPreset to and from JSON through one table of fields, so that reading and writing
 * share the same keys. The two read functions only pick the input form, text or parsed value, and
 * leave the rest to the json layer, which the Describe functions at the end connect to the table.
 */
#include "delivery/preset.hpp"

#include <nlohmann/json.hpp>

namespace zorv::delivery {

namespace {

struct PresetTable {
  static constexpr std::string_view name = "DeliveryPreset";
  // The defaults of format and quality repeat the member initialisers in the header, so change
  // both together.
  static constexpr auto fields = json::field_table(
      json::field("max_px", &DeliveryPreset::max_px, json::Default()),
      json::field("format", &DeliveryPreset::format, json::Default([] { return std::string("jpeg"); })),
      json::field("quality", &DeliveryPreset::quality, json::Default([] { return std::uint8_t{88}; })),
      json::field("rename_pattern", &DeliveryPreset::rename_pattern, json::Default()),
      json::field("watermark_text", &DeliveryPreset::watermark_text, json::Default()),
      json::field("project_label", &DeliveryPreset::project_label, json::Default()));
};

}  // namespace

std::expected<DeliveryPreset, json::JsonError> read_preset_text(std::string_view text) {
  return json::from_text<DeliveryPreset>(text);
}

std::expected<DeliveryPreset, json::JsonError> read_preset_value(const nlohmann::json& value) {
  return json::from_value<DeliveryPreset>(value);
}

}  // namespace zorv::delivery

void zorv::json::Describe<zorv::delivery::DeliveryPreset>::read_json(Reader& r, zorv::delivery::DeliveryPreset& out) {
  read_table<zorv::delivery::PresetTable>(r, out);
}

void zorv::json::Describe<zorv::delivery::DeliveryPreset>::write_json(Writer& w,
                                                                     const zorv::delivery::DeliveryPreset& v) {
  write_table<zorv::delivery::PresetTable>(w, v);
}
