#pragma once
// The delivery preset: how the images of a delivery are written (format, longest side, JPEG
// quality, rename pattern, watermark, project label). Read from the front end's JSON, never
// written back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

namespace zorv::delivery {

struct DeliveryPreset {
  std::optional<std::uint32_t> max_px;  // 0 and absent: no scaling
  std::string format = "jpeg";          // "png", "jpeg" or "webp"; checked when an export starts
  std::uint8_t quality = 88;            // JPEG quality, used clamped to 1..100
  std::string rename_pattern;
  std::optional<std::string> watermark_text;
  std::optional<std::string> project_label;
};

// The preset from a JSON object (the six keys, others ignored, a repeated key refused) or an
// array of at most six values in declaration order. The error is the record reader's.
[[nodiscard]] std::expected<DeliveryPreset, json::JsonError> read_preset_text(std::string_view text);
// The same from a parsed value (a repeated key cannot be seen there any more).
[[nodiscard]] std::expected<DeliveryPreset, json::JsonError> read_preset_value(const nlohmann::json& value);

}  // namespace zorv::delivery

template <> struct zorv::json::Describe<zorv::delivery::DeliveryPreset> {
  static void read_json(Reader& r, zorv::delivery::DeliveryPreset& out);
  static void write_json(Writer& w, const zorv::delivery::DeliveryPreset& v);
};
