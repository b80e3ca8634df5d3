/*
 * Opens a page's SVG through pack_file, reads it under the same size limit and returns it only
 * when its bytes are valid UTF-8.
 */
#include "carousel_templates/internal/page_text.hpp"

#include <utility>

#include "carousel_templates/pack_store.hpp"
#include "core/text.hpp"

namespace zorv::carousel_templates {

std::expected<std::string, AppError> page_svg_text(const std::filesystem::path& pack_dir,
                                                    std::string_view relative) {
  auto file = pack_file(pack_dir, relative, kPageSvgLimit);
  if (!file) return std::unexpected(std::move(file.error()));
  auto text = read_pack_file(*file, kPageSvgLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  // Checked once here, so the text handed on contains only well-formed sequences.
  if (!text::is_valid_utf8(*text)) {
    return std::unexpected(AppError::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace zorv::carousel_templates
