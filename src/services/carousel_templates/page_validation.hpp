#pragma once
// zorv::carousel_templates page_validation: the template page SVG dialect, whole-page checks of a
// page against its record and the pack's manifest, and the checks of user text edits before they
// are applied. Every refusal is the client error of `invalid`. Pure functions; any thread.

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "carousel_templates/internal/xml_doc.hpp"
#include "carousel_templates/manifest.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "carousel_templates/selection.hpp"
#include "core/error.hpp"

namespace zorv::carousel_templates {

// Element nesting a page may have, the root element counting as the first level: the drawing
// library refuses deeper documents, so a deeper page could never be drawn.
inline constexpr std::size_t kMaxPageDepth = 256;

// Parses page SVG and refuses everything outside the dialect, a nesting deeper than
// kMaxPageDepth included; the document is the one parse every caller then works on.
[[nodiscard]] std::expected<xml::Document, AppError> validate_svg(std::string_view svg);

// The whole page: its visual-check digest, the dialect, every bitmap, slots and passes against
// the SVG, declared fonts and glyph coverage, and no text painted outside a declared pass.
[[nodiscard]] std::expected<void, AppError> validate_page(std::string_view svg, const Page& page,
                                                          const Manifest& manifest,
                                                          const RenderFonts& fonts);

[[nodiscard]] std::expected<void, AppError> validate_runs(std::string_view text,
                                                          std::span<const TextRun> runs);

[[nodiscard]] std::expected<void, AppError> validate_text_metrics(
    std::optional<float> size, std::optional<float> letter_spacing, std::optional<float> line_height,
    std::optional<std::string_view> alignment);

[[nodiscard]] std::expected<void, AppError> validate_text_treatment(
    std::optional<std::string_view> color, std::optional<float> curve,
    std::optional<std::string_view> font_style);

// The pass with the edit's font fields, pointed at the pack's exact face for them.
[[nodiscard]] std::expected<Pass, AppError> override_pass(const Pass& pass, const BlockEdit& edit,
                                                          std::span<const Font> fonts);

}  // namespace zorv::carousel_templates
