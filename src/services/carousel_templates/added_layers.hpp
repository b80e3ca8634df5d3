#pragma once
// zorv::carousel_templates added_layers: new text layers (straight or on a curve, with styled
// runs, in an exact face of the render's font list) and pictures from the project's "images"
// folder put on a page as paint units of their own, appended after the page's layers and copies.
// Every refusal is the client error of `invalid`. Pure apart from reading picture files; any
// thread.

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "carousel_templates/manifest.hpp"
#include "carousel_templates/paint_units.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "carousel_templates/selection.hpp"
#include "core/error.hpp"

namespace zorv::carousel_templates {

inline constexpr std::size_t kMaxAddedLayers = 100;
inline constexpr std::size_t kMaxAddedTextBytes = 20000;
inline constexpr std::size_t kMaxAddedTextLines = 100;

// Appends one unit per added layer to `units`, in list order. `fonts` is the working manifest's
// font list (the pack's, then the project's) and `db` its database; pictures are read from
// `project`'s images folder. On a refusal `units` may hold the layers appended before it:
// callers drop it.
[[nodiscard]] std::expected<void, AppError> append_added_layers(std::vector<PaintUnit>& units,
                                                                std::span<const AddedLayer> added,
                                                                std::span<const Font> fonts,
                                                                const RenderFonts& db,
                                                                std::string_view project);

}  // namespace zorv::carousel_templates
