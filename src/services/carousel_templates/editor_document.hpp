#pragma once
// zorv::carousel_templates editor_document: one template page with a Selection applied, as the
// template editor and the agent work with it: the assembled page SVG with every layer a group of
// its own and every font embedded as a font-face rule, the layers with their rendered bounds and
// overflow flags, the page's text blocks, the fonts and, when asked, the image slots. Built afresh
// from the pack, the project and the selection on every call; writes nothing. Synchronous and
// CPU-bound; any thread, several at once.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "carousel_templates/manifest.hpp"
#include "carousel_templates/selection.hpp"
#include "core/error.hpp"

namespace zorv::carousel_templates {

// The document {"fonts", ["image_slots",] "layers", "pack_id", "page_id", "revision", "svg",
// "text_blocks", "view_box"}, keys in ascending order, layers in list order. The page is always
// cut into paint units; layers are measured on the drawn page only when the selection has
// replacements, block edits, added layers or crops (otherwise their rendered bounds are their
// bounds and none overflows). Refusals: "Unknown template page." (after the fonts were loaded),
// "Added layers require a project." and those of the pack store, validation and the edit stages,
// passed on unchanged; unreadable page or font files are Io. No partial document comes back.
[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> editor_document_with_image_slots(
    const Selection& selection, std::optional<std::string_view> project, bool include_image_slots);

// The bytes of one font entry of a working manifest. A path beginning "project-font/" names a
// face of the project's fonts (read and checked by carousel_fonts::read; without a project it is
// refused with "Invalid project font path."); any other path is a file of the pack, at most
// 20 MiB, read through pack_file.
[[nodiscard]] std::expected<std::string, AppError> editor_font_bytes(const std::filesystem::path& pack_dir,
                                                                     const Font& font,
                                                                     std::optional<std::string_view> project);

// The style block of the document's SVG: "<style>", one @font-face rule per font with its
// bytes embedded as standard Base64 (font/ttf), "</style>". `bytes` holds each font's bytes, in
// the order of `fonts`.
std::string font_style_block(std::span<const Font> fonts, std::span<const std::string> bytes);

}  // namespace zorv::carousel_templates
