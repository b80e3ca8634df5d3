#include "media/attachments.hpp"

#include <array>
#include <string>
#include <utility>

#include "core/image_header.hpp"
#include "core/text.hpp"

namespace zorv::attachments {

AttachmentKind kind_for_ext(std::string_view ext) {
  using K = AttachmentKind;
  static constexpr std::array<std::pair<std::string_view, K>, 24> kKindTable = {{
      {"jpeg", K::Image},    {"jpg", K::Image},      {"png", K::Image},   {"gif", K::Image},
      {"webp", K::Image},    {"heic", K::Image},     {"heif", K::Image},  {"avif", K::Image},
      {"tiff", K::Image},    {"tif", K::Image},      {"bmp", K::Image},   {"txt", K::Document},
      {"pdf", K::Document},  {"md", K::Document},    {"mp4", K::Video},   {"mov", K::Video},
      {"m4v", K::Video},     {"webm", K::Video},     {"mkv", K::Video},   {"avi", K::Video},
      {"mp3", K::Audio},     {"m4a", K::Audio},      {"wav", K::Audio},   {"", K::Unsupported},
  }};
  const std::string lower = text::to_lower(ext);
  for (const auto& [name, kind] : kKindTable) {
    if (name == lower) return kind;
  }
  return K::Unsupported;
}

bool content_matches_name(std::string_view file_name, const std::filesystem::path& file) {
  const std::size_t dot = file_name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : file_name.substr(dot + 1);
  if (kind_for_ext(ext) != AttachmentKind::Image) return true;
  return image_header::read_image_header_file(file).has_value();
}

}  // namespace zorv::attachments
