#pragma once
// zorv::carousel_templates extract: the picture an image slot of a template page shows under a
// Selection, kept as a PNG image of the project. Nothing is rendered: the slot's bitmap is taken
// with the selection's image replacements applied and a cutout's mask baked into the alpha, then
// written under a hidden temporary name, recorded in the project's internal carousel assets and
// only then renamed into place, so that no crash leaves it listed as an ordinary asset. Reads the
// pack and the project's images; any thread, several at once.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "carousel_templates/selection.hpp"
#include "core/error.hpp"

namespace zorv::carousel_templates {

// The slot `slot_id` of the selection's page, or of the layer copy with that id (taken as the
// source slot it duplicates, with the copy's own replacement when it has one), saved as
// "carousel-source-<uuid>.png" (8-bit RGBA) in the project's images folder. Answers
// {"assetFilename", "height", "width"} in that order. Refusals: "Unknown template page.",
// "Copied layer has no source image.", "Choose a painted source image." (an image only inside
// `defs` or `mask` does not count) and the PNG encoder's text; the errors of the pack, the page,
// replace_images, validate_svg, the bitmap gate, the save and the registration pass through. A
// failed registration leaves no new file in images/.
[[nodiscard]] std::expected<nlohmann::json, AppError> extract_image(const Selection& selection,
                                                                    std::string_view slot_id,
                                                                    std::string_view project);

// The save of extract_image: `png` staged in the project's images folder under a fresh
// "carousel-source-<uuid>.png", recorded with carousel::register_internal_asset, then renamed
// into place; answers the name. A failed registration discards the staged file.
[[nodiscard]] std::expected<std::string, AppError> keep_extracted_image(std::string_view project,
                                                                        std::string_view png);

}  // namespace zorv::carousel_templates
