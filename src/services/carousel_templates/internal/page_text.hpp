#pragma once
// zorv::carousel_templates page text: a page's SVG read from its pack as UTF-8 text, through the
// descriptor pack_file opened. Any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv::carousel_templates {

// The file `relative` inside `pack_dir` (pack_file with the page limit of 96 MiB) as text: its
// refusals pass through, a read failure is Io, and bytes that are not UTF-8 are Io (invalid data).
[[nodiscard]] std::expected<std::string, AppError> page_svg_text(const std::filesystem::path& pack_dir,
                                                                  std::string_view relative);

}  // namespace zorv::carousel_templates
